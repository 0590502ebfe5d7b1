/*
 * Fills in the descriptions from which the framework creates the application's windows; nothing
 * here opens one. Fields a function does not set keep the framework's defaults, so a change to
 * those defaults reaches some windows and not others. The workspace window also gets a script
 * assembled here from two page scripts and the deployment's domains.
 */
#include "config/windows.hpp"

#include <utility>

#include "config/deployment.hpp"
#include "config/page_assets.hpp"

namespace wexlor::config::windows {

namespace {

// Shared by the dashboard and the first onboarding window, so an edit here changes both. The
// window starts hidden, and other code has to show it.
framework::WindowDescription configured_window(std::string label, std::string page, std::string title) {
  framework::WindowDescription w;
  w.label = std::move(label);
  w.url = framework::WebviewUrl::app(std::move(page));
  w.title = std::move(title);
  w.size = {900, 700};
  w.center = true;
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = false;
  w.closable = true;
  w.visible = false;
  w.focus = true;
  w.transparent = false;
  w.decorations = true;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.shadow = true;
  w.drag_drop = true;
  w.zoom_hotkeys = false;
  return w;
}

}  // namespace

framework::WindowDescription dashboard_window() { return configured_window(kDashboard, "index.html", "Wexlor"); }

framework::WindowDescription onboarding_window() {
  return configured_window(kOnboarding, "onboarding.html", "Wexlor Setup");
}

// Reuses the configured wizard's label, so permissions granted by label apply to it too.
// Visibility is not set here, whereas the configured wizard is explicitly hidden.
framework::WindowDescription reopened_onboarding_window() {
  framework::WindowDescription d;
  d.label = kOnboarding;
  d.url = framework::WebviewUrl::app("onboarding.html");
  d.title = "Wexlor Setup";
  d.size = {800, 600};
  d.resizable = false;
  d.center = true;
  return d;
}

framework::WindowDescription pill_window(framework::LogicalPosition at) {
  framework::WindowDescription w;
  w.label = kPill;
  w.url = framework::WebviewUrl::app("pill");
  w.title = "Recording";
  w.size = {kPillWidth, kPillHeight};
  w.position = at;
  w.resizable = false;
  w.minimizable = false;
  w.maximizable = false;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.always_on_top = true;
  w.visible = false;
  w.focus = false;
  w.initialization_scripts = {kContextMenuBlocker};
  return w;
}

// Sets no shadow, minimizable or maximizable value, unlike the pill, so the framework's defaults
// decide those.
framework::WindowDescription toast_window(framework::LogicalPosition at) {
  framework::WindowDescription w;
  w.label = kToast;
  w.url = framework::WebviewUrl::app("toast");
  w.title = "Feedback";
  w.size = {400, 48};
  w.position = at;
  w.resizable = false;
  w.transparent = true;
  w.decorations = false;
  w.always_on_top = true;
  w.visible = false;
  w.focus = false;
  w.initialization_scripts = {kContextMenuBlocker};
  return w;
}

// Writes the domains into the handler as a JSON array, which is also a valid script literal:
// domains A and B become ["A","B"].
std::string main_window_script() {
  framework::JsonValue domains = framework::JsonValue::array();
  for (auto domain : kWorkspaceDomains) domains.push_back(std::string(domain));
  std::string handler(navigation_handler_script());
  constexpr std::string_view kPlaceholder = "__WEXLOR_DOMAINS__";
  // Only the first occurrence is replaced, so the handler script should use the placeholder once;
  // if it is absent, the text stays as it is.
  if (auto at = handler.find(kPlaceholder); at != std::string::npos)
    handler.replace(at, kPlaceholder.size(), domains.dump());
  while (!handler.empty() && (handler.back() == '\n' || handler.back() == '\r')) handler.pop_back();  // the file's own
  // The line feed keeps the bridge's first line from joining the handler's last one, where a
  // trailing line comment would swallow it.
  return handler + "\n" + std::string(notification_bridge_script());
}

framework::WindowDescription main_window(std::string url, framework::NavigationFilter allow_navigation) {
  framework::WindowDescription w;
  w.label = kMain;
  // An external address, where the other windows load pages from the application's own assets.
  w.url = framework::WebviewUrl::external(std::move(url));
  w.title = "Wexlor";
  w.size = {1200, 800};
  w.min_size = framework::LogicalSize{800, 600};
  w.center = true;
  w.visible = false;
  w.navigation_filter = std::move(allow_navigation);
  w.initialization_scripts = {main_window_script()};
  return w;
}

}  // namespace wexlor::config::windows
