#pragma once
// The command permission manifests: the application's own commands and the framework services'
// stock permissions with their default sets.

#include <string_view>
#include <vector>

#include "framework/acl.hpp"

namespace wexlor::config {

// The application's own command names; the command table (src/commands/table.hpp) supplies them.
using CommandNames = std::vector<std::string_view>;

// "allow-get-settings" for "get_settings".
std::string permission_id(std::string_view prefix, std::string_view command);

// The 22 manifests: the application's own first (an allow and a deny permission per own command),
// then the framework core and its services.
std::vector<framework::acl::Manifest> permission_manifests(const CommandNames& own_commands);

}  // namespace wexlor::config
