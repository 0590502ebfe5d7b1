#pragma once
// Whether a host belongs to the workspace: the navigation filter of the workspace window admits
// only such hosts.
//
// Thread affinity: any thread; pure.

#include <string_view>

namespace wexlor::utils::domain {

// host: a host name without scheme or port, UTF-8. True when, after full Unicode lower-casing,
// it is one of the workspace domains or ends with "." followed by one. Only whole labels match,
// and nothing but the case is normalised (a trailing dot makes the host fail).
bool is_wexlor_domain(std::string_view host);

}  // namespace wexlor::utils::domain
