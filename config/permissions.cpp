/*
 * Turns command names into the permission manifests that the capabilities refer to. The
 * application's commands come from the caller, the services' commands from the framework's service
 * table. Both go through command_permissions, which pairs the full command name with the short
 * name used in identifiers.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <string>

#include "framework/page_services.hpp"

namespace wexlor::config {

namespace {

using framework::acl::Manifest;
using framework::acl::Permission;
using framework::acl::PermissionSet;

// The views borrow the service table's text, so a Service must not outlive it.
struct Service {
  std::string_view name;
  std::vector<std::string_view> defaults;  // the commands its default set allows, in set order
  std::vector<std::string_view> others;    // its further commands
};

// Every framework service with all of its commands (called "<service>.<command>"), as the
// framework's service table lists them.
std::vector<Service> services() {
  std::vector<Service> list;
  for (const auto& entry : framework::page_services::service_table()) {
    const std::string_view name = entry.row.name;
    const std::string_view service = framework::page_services::service_of(name);
    // Only the last entry is compared, so the table must keep a service's rows together; a split
    // group would yield two manifests with one identifier.
    if (list.empty() || list.back().name != service) list.push_back({service, {}, {}});
    // Taken after the push_back, which may move the list's elements and would leave an earlier
    // reference dangling.
    auto& commands = entry.default_allowed ? list.back().defaults : list.back().others;
    // The extra 1 skips the dot: for "window.show" the service has 6 characters and the command
    // starts at 7.
    commands.push_back(name.substr(service.size() + 1));
  }
  return list;
}

// The framework core's set is made of these services' default sets, in this order.
constexpr std::string_view kCoreServices[] = {"path",  "event",     "window", "webview", "app",
                                              "image", "resources", "menu",   "tray"};

// One allow and one deny permission per command, ordered by identifier.
std::vector<Permission> command_permissions(const std::vector<std::string>& commands,
                                            const std::vector<std::string_view>& short_names) {
  std::vector<Permission> permissions;
  // Both lists are read with one index, so they must match in length and order.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    permissions.push_back({permission_id("allow-", short_names[i]), {commands[i]}, {}});
    permissions.push_back({permission_id("deny-", short_names[i]), {}, {commands[i]}});
  }
  std::sort(permissions.begin(), permissions.end(),
            [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
  return permissions;
}

}  // namespace

std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (const char c : command) id += c == '_' ? '-' : c;
  return id;
}

std::vector<Manifest> permission_manifests(const CommandNames& own_commands) {
  std::vector<Manifest> manifests;

  // An own command has no service prefix, so its full and short names are the same and the list
  // serves as both arguments below.
  std::vector<std::string> own(own_commands.begin(), own_commands.end());
  manifests.push_back({"", std::nullopt, command_permissions(own, own_commands), {}});

  // The members are other manifests' default sets, not commands, so each name in kCoreServices
  // needs a service in the table.
  PermissionSet core{"default", "", {}};
  for (const auto service : kCoreServices) core.members.push_back(std::string(service) + ":default");
  manifests.push_back({"core", core, {}, {}});

  for (const auto& service : services()) {
    // Defaults first, then the others; commands is derived from this list, which keeps the two
    // aligned.
    std::vector<std::string_view> short_names = service.defaults;
    short_names.insert(short_names.end(), service.others.begin(), service.others.end());
    std::vector<std::string> commands;
    commands.reserve(short_names.size());
    for (const auto command : short_names) commands.push_back(std::string(service.name) + "." + std::string(command));
    PermissionSet defaults{"default", "", {}};
    // No service prefix here, unlike the core set's members, because these permissions sit in the
    // same manifest.
    for (const auto command : service.defaults) defaults.members.push_back(permission_id("allow-", command));
    manifests.push_back({std::string(service.name), defaults, command_permissions(commands, short_names), {}});
  }
  return manifests;
}

}  // namespace wexlor::config
