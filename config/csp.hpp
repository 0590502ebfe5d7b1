#pragma once
// The content-security policy of the local pages: eight directives, each with its sources as one
// space-separated text. The framework adds nonces and script digests per response.

#include <string>
#include <string_view>

#include "config/deployment.hpp"
#include "framework/asset_server.hpp"

namespace wexlor::config {

// Where the framework's command bridge would be reached over plain HTTP on the local host.
inline constexpr std::string_view kIpcOrigin = "http://bridge.localhost";

// "https://host[:port]" of an address; the address itself when it has no path.
std::string origin_of(std::string_view url);

framework::CspDirectives content_security_policy();

}  // namespace wexlor::config
