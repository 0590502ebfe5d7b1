#include "config/permissions.hpp"

#include <algorithm>
#include <string>

namespace wexlor::config {

namespace {

using framework::acl::Manifest;
using framework::acl::Permission;
using framework::acl::PermissionSet;

struct Service {
  std::string_view name;
  std::vector<std::string_view> defaults;  // the commands its default set allows, in set order
  std::vector<std::string_view> others;    // its further commands
};

// Every framework service with all of its commands. A service's commands are called as
// "<service>.<command>".
// clang-format off
const std::vector<Service>& services() {
  static const std::vector<Service> kServices = {
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "internal_toggle_maximize"},
       {"show", "hide", "set_focus", "center", "close", "create", "maximize", "minimize", "start_dragging",
        "toggle_maximize", "unmaximize", "unminimize", "destroy", "request_user_attention", "set_resizable",
        "set_maximizable", "set_minimizable", "set_closable", "set_title", "set_decorations", "set_shadow",
        "set_effects", "set_always_on_top", "set_always_on_bottom", "set_visible_on_all_workspaces",
        "set_content_protected", "set_size", "set_min_size", "set_max_size", "set_size_constraints",
        "set_position", "set_fullscreen", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible",
        "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events", "start_resize_dragging",
        "set_progress_bar", "set_icon", "set_title_bar_style", "set_theme", "set_background_color",
        "set_badge_count", "set_overlay_icon", "set_enabled", "set_focusable"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"create_webview_window", "create_webview", "set_webview_position", "set_webview_size", "set_webview_focus",
        "set_webview_zoom", "set_webview_background_color", "webview_hide", "webview_show", "webview_close",
        "reparent", "clear_all_browsing_data", "set_webview_auto_resize", "print"}},
      {"app", {"version", "name", "framework_version", "identifier", "bundle_type"},
       {"app_show", "app_hide", "default_window_icon", "set_app_theme", "fetch_data_store_identifiers",
        "remove_data_store", "set_dock_visibility"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"resources", {"close"}, {}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
        "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator", "set_icon"},
       {}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
       {}},
      {"autostart", {"enable", "disable", "is_enabled"}, {}},
      {"dialog", {"ask", "confirm", "message", "save", "open"}, {}},
      {"macos-permissions",
       {"check_accessibility_permission", "request_accessibility_permission", "check_full_disk_access_permission",
        "request_full_disk_access_permission", "check_screen_recording_permission",
        "request_screen_recording_permission", "check_microphone_permission", "request_microphone_permission",
        "check_camera_permission", "request_camera_permission", "check_input_monitoring_permission",
        "request_input_monitoring_permission"},
       {}},
      {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}, {"hostname"}},
      {"process", {"exit", "restart"}, {}},
      {"shell", {"open"}, {"execute", "spawn", "stdin_write", "kill"}},
      {"store",
       {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries", "length",
        "reload", "save"},
       {}},
      {"updater", {"check", "download", "install", "download_and_install"}, {}},
      {"global-shortcut", {}, {"register", "register_all", "unregister", "unregister_all", "is_registered"}},
      {"notification",
       {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
        "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
        "list_channels", "delete_channel", "create_channel", "permission_state"},
       {}},
      {"log", {}, {"log"}},
  };
  return kServices;
}
// clang-format on

// The framework core's set is made of these services' default sets, in this order.
constexpr std::string_view kCoreServices[] = {"path",  "event",     "window", "webview", "app",
                                              "image", "resources", "menu",   "tray"};

// One allow and one deny permission per command, ordered by identifier.
std::vector<Permission> command_permissions(const std::vector<std::string>& commands,
                                            const std::vector<std::string_view>& short_names) {
  std::vector<Permission> permissions;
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

  std::vector<std::string> own(own_commands.begin(), own_commands.end());
  manifests.push_back({"", std::nullopt, command_permissions(own, own_commands), {}});

  PermissionSet core{"default", "", {}};
  for (const auto service : kCoreServices) core.members.push_back(std::string(service) + ":default");
  manifests.push_back({"core", core, {}, {}});

  for (const auto& service : services()) {
    std::vector<std::string_view> short_names = service.defaults;
    short_names.insert(short_names.end(), service.others.begin(), service.others.end());
    std::vector<std::string> commands;
    for (const auto command : short_names) commands.push_back(std::string(service.name) + "." + std::string(command));
    PermissionSet defaults{"default", "", {}};
    for (const auto command : service.defaults) defaults.members.push_back(permission_id("allow-", command));
    manifests.push_back({std::string(service.name), defaults, command_permissions(commands, short_names), {}});
  }
  return manifests;
}

}  // namespace wexlor::config
