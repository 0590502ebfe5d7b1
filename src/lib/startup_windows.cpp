#include "lib/startup_windows.hpp"

#include <boost/url/parse.hpp>

#include "config/deployment.hpp"
#include "config/windows.hpp"
#include "framework/logging.hpp"
#include "framework/panels.hpp"
#include "framework/platform.hpp"
#include "framework/process.hpp"
#include "state/app_state.hpp"
#include "utils/domain.hpp"
#include "utils/format.hpp"
#include "utils/log.hpp"
#include "utils/unicode.hpp"
#include "window_manager.hpp"

namespace wexlor::lib {

namespace {

void windows_info(const std::string& m) { log_info(kTargetApp, m); }
void windows_warn(const std::string& m) { log_warn(kTargetApp, m); }

std::string number(double v) { return utils::plain_number(v); }

std::shared_ptr<const window_manager::WindowManager> manager(framework::App& app) {
  auto state = app.try_state<state::AppState>();
  if (!state) return nullptr;
  return state->get_window_manager();
}

}  // namespace

bool allow_navigation(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  std::string host = parsed ? std::string(parsed->host()) : std::string();
  // The host alone is not enough: a workspace page could send `main` to this application's own
  // page scheme under a workspace host, and the local dashboard would then run with a remote
  // origin. The workspace is only ever served over https; a development build also takes its
  // local workspace on a name under .localhost, which the web engine resolves to loopback itself.
  if (!parsed) return false;
  const bool https = parsed->scheme_id() == boost::urls::scheme::https;
  const std::string lowered = utils::unicode::to_lower(host);
  const bool local_http = config::kDevBuild && parsed->scheme_id() == boost::urls::scheme::http &&
                          (lowered == "localhost" || lowered.ends_with(".localhost"));
  if (!https && !local_http) return false;
  return utils::domain::is_wexlor_domain(host);
}

std::string main_window_url(framework::App& app) {
  std::string url;
  if (auto from_env = app.platform().process().get_env("WEXLOR_URL")) {
    url = *from_env;
  } else {
    windows_warn("WEXLOR_URL not set, using default");
    url = std::string(config::kDefaultWorkspaceUrl);
  }
  windows_info("Creating main Wexlor webview with URL: " + url);
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    log_error(kTargetApp, "Invalid WEXLOR_URL '" + url + "': " + parsed.error().message() + ". Using default.");
    return std::string(config::kDefaultWorkspaceUrl);
  }
  return url;
}

framework::Result<void> create_startup_windows(framework::App& app) {
  auto& panels = app.platform().panels();

  // Pill, at the bottom centre of the primary screen.
  const auto pill_at = window_manager::calculate_default_pill_position(app);
  auto pill = app.create_window(config::windows::pill_window(pill_at));
  if (!pill) return pill.error();
  if (auto converted = panels.convert(**pill); !converted) {
    return framework::err("Failed to convert to NSPanel: " + converted.error_text());
  }
  windows_info(std::string("Converted pill window to ") + panels.kind());
  if (auto wm = manager(app)) {
    wm->set_pill_window(*pill);
    windows_info("Created pill window and stored in WindowManager");
  } else {
    windows_warn("Could not store pill window reference - WindowManager not available");
  }

  // Toast, centred 6 points above the pill.
  const framework::LogicalPosition toast_at{pill_at.x - 140, pill_at.y - 48 - 6};
  windows_info("Toast window position: (" + number(toast_at.x) + ", " + number(toast_at.y) + ") - above pill at (" +
               number(pill_at.x) + ", " + number(pill_at.y) + ")");
  auto toast = app.create_window(config::windows::toast_window(toast_at));
  if (!toast) return toast.error();
  if (auto converted = panels.convert(**toast); !converted) {
    return framework::err("Failed to convert toast to NSPanel: " + converted.error_text());
  }
  windows_info(std::string("Converted toast window to ") + panels.kind());
  windows_info("Created pill and toast windows");

  // Main, on the workspace web app.
  auto window = app.create_window(config::windows::main_window(main_window_url(app), allow_navigation));
  if (!window) return window.error();
  windows_info("Created main Wexlor webview window");
  if (auto wm = manager(app)) {
    wm->set_main_window(*window);
    log_debug(kTargetApp, "Main window reference stored in WindowManager");
  }
  return {};
}

}  // namespace wexlor::lib
