#pragma once
// The four capabilities that grant the permission manifests to the application's windows and to
// the hosted workspace web app, and the grant table resolved from them.

#include <string_view>
#include <vector>

#include "config/deployment.hpp"
#include "config/permissions.hpp"
#include "framework/acl.hpp"
#include "framework/result.hpp"

namespace wexlor::config {

// Every own command but the two notification commands is granted to the application's pages; the
// workspace web app gets set_mcp_credentials and show_notification only.
std::vector<framework::acl::Capability> capabilities(const CommandNames& own_commands);

// The command-permission authority resolved from the manifests and the capabilities; immutable.
// Fails only on a reference to a permission or set that does not exist. Any thread.
framework::Result<framework::acl::Authority> build_command_authority(const CommandNames& own_commands);

}  // namespace wexlor::config
