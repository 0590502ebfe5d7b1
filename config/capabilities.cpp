/*
 * Decides which window, showing which origin, may call which command. Two capabilities cover the
 * application's own pages in all windows, and two cover the workspace web app in the main window,
 * matched by remote address patterns. build_command_authority then resolves these grants against
 * the manifests from permissions.cpp, so each identifier written here has to exist there.
 */
#include "config/capabilities.hpp"

#include <iterator>
#include <string>

#include "config/deployment.hpp"
#include "config/permissions.hpp"
#include "config/windows.hpp"

namespace wexlor::config {

namespace {

using framework::acl::Capability;
using framework::acl::PermissionEntry;

// Filled during static initialization, so capabilities() must not be called from another file's
// static initializer.
const std::vector<std::string> kAllWindows(std::begin(windows::kLabels), std::end(windows::kLabels));

// Leaves both optional lists unset, for a grant without sidecar restrictions; the shell spawn and
// stdin grants fill them in instead.
PermissionEntry entry(std::string identifier) { return {std::move(identifier), std::nullopt, std::nullopt}; }

// The sidecar programs the spawn grants name. Nothing in the application runs them, and the
// framework has no process-spawning service, so such a call finds no command.
std::vector<nlohmann::json> sidecars() {
  return {nlohmann::json{{"name", "ffmpeg"}, {"sidecar", true}},
          nlohmann::json{{"name", "ffprobe"}, {"sidecar", true}}};
}

std::vector<PermissionEntry> app_page_permissions(const CommandNames& own_commands) {
  std::vector<PermissionEntry> entries;
  for (const auto command : own_commands) {
    // Both are granted elsewhere: request_notification_permission in app-pages-system,
    // show_notification in the two workspace capabilities.
    if (command == "request_notification_permission" || command == "show_notification") continue;
    entries.push_back(entry(permission_id("allow-", command)));
  }
  // The text before the colon is a manifest's identifier and the text after it a set or permission
  // inside that manifest.
  for (const char* id : {"core:default",
                         "event:default",
                         "event:allow-listen",
                         "window:allow-show",
                         "window:allow-hide",
                         "window:allow-set-focus",
                         "window:allow-center",
                         "window:allow-close",
                         "window:allow-create",
                         "window:allow-maximize",
                         "window:allow-minimize",
                         "window:allow-start-dragging",
                         "window:allow-toggle-maximize",
                         "webview:allow-create-webview-window",
                         "autostart:default",
                         "dialog:default",
                         "global-shortcut:allow-register",
                         "global-shortcut:allow-unregister",
                         "global-shortcut:allow-is-registered",
                         "process:default",
                         "shell:default",
                         "store:default",
                         "updater:default",
                         "updater:allow-check",
                         "updater:allow-download-and-install"}) {
    entries.push_back(entry(id));
  }
  return entries;
}

std::vector<PermissionEntry> workspace_permissions() {
  std::vector<PermissionEntry> entries;
  // The two identifiers without a colon belong to the application's own manifest, whose identifier
  // is empty. They exist only if own_commands contains set_mcp_credentials and show_notification;
  // without either, resolving the authority fails.
  for (const char* id : {"core:default", "event:default", "event:allow-listen", "event:allow-emit",
                         "allow-set-mcp-credentials", "allow-show-notification", "shell:default"}) {
    entries.push_back(entry(id));
  }
  return entries;
}

// The port text must bring its own colon, as ":*" does; by default nothing follows the domain.
std::string subdomains(std::string_view scheme, std::string_view domain, std::string_view port = {}) {
  return std::string(scheme) + "://*." + std::string(domain) + std::string(port);
}

}  // namespace

std::vector<Capability> capabilities(const CommandNames& own_commands) {
  // These indexes depend on the array's order, production before staging; swapping the entries
  // would give the development capability the production domain.
  const auto production = kWorkspaceDomains[0];
  const auto staging = kWorkspaceDomains[1];

  Capability pages{"app-pages", kAllWindows, {}, true, {}, app_page_permissions(own_commands)};

  // Starts from the same list as app-pages, then adds the system-level grants, so a change to
  // app_page_permissions reaches both.
  Capability system{"app-pages-system", kAllWindows, {}, true, {}, app_page_permissions(own_commands)};
  system.permissions.push_back(entry("macos-permissions:default"));
  system.permissions.push_back(entry("os:default"));
  system.permissions.push_back({"shell:allow-spawn", sidecars(), std::vector<nlohmann::json>{}});
  system.permissions.push_back({"shell:allow-stdin-write", sidecars(), std::vector<nlohmann::json>{}});
  system.permissions.push_back(entry("allow-request-notification-permission"));

  Capability web{"workspace-web",
                 {windows::kMain},
                 {},
                 true,
                 {subdomains("https", production), subdomains("https", staging)},
                 workspace_permissions()};
  // The development host is listed twice, without a port and with any port. Production is absent
  // here and is covered by workspace-web alone.
  Capability dev{
      "workspace-web-dev",
      {windows::kMain},
      {},
      true,
      {subdomains("https", staging), subdomains("http", kDevelopmentHost), subdomains("http", kDevelopmentHost, ":*")},
      workspace_permissions()};
  return {pages, system, web, dev};
}

// Both calls must receive the same command list: the manifests define an allow permission per
// name, and the capabilities refer to those permissions.
framework::Result<framework::acl::Authority> build_command_authority(const CommandNames& own_commands) {
  return framework::acl::Authority::build(permission_manifests(own_commands), capabilities(own_commands));
}

}  // namespace wexlor::config
