#pragma once
// The four capabilities that grant the permission manifests to the application's windows and to
// the hosted workspace web app, and the grant table resolved from them.

#include <string_view>
#include <vector>

#include "framework/acl.hpp"

namespace wexlor::config {

// The local development host of the workspace web app (under the reserved localhost domain).
inline constexpr std::string_view kDevelopmentHost = "wexlor.localhost";

std::vector<framework::acl::Capability> capabilities();

// The command-permission authority, resolved on first use and immutable afterwards. Any thread.
const framework::acl::Authority& command_authority();

}  // namespace wexlor::config
