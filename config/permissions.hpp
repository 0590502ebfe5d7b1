#pragma once
// The command permission manifests: the application's own commands and the framework services'
// stock permissions with their default sets.

#include <string_view>
#include <vector>

#include "framework/acl.hpp"

namespace wexlor::config {

struct OwnCommand {
  std::string_view name;
  bool has_handler;  // false: granted, but the dispatcher answers "not found"
};

// The application's 47 command names in identifier order.
const std::vector<OwnCommand>& own_commands();

// "allow-get-settings" for "get_settings".
std::string permission_id(std::string_view prefix, std::string_view command);

// The 22 manifests: the application's own first, then the framework core and its services.
std::vector<framework::acl::Manifest> permission_manifests();

}  // namespace wexlor::config
