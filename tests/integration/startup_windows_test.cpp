// The pill, toast and main windows the setup step creates, on the sim backend.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/deployment.hpp"
#include "lib/handlers.hpp"
#include "lib/run.hpp"
#include "lib/startup_windows.hpp"
#include "support/sim_app.hpp"

namespace startup_windows_test {

using ::testing::HasSubstr;
using ::testing::Not;
using wexlor::testing::SimDesktop;
using wexlor::testing::start_app;

const std::string kProduction(wexlor::config::kWorkspaceDomains[0]);
const std::string kStaging(wexlor::config::kWorkspaceDomains[1]);
// A workspace domain of this build under .localhost, if it has one (the development build's).
const std::string kLocalDomain = [] {
  for (std::string_view domain : wexlor::config::kWorkspaceDomains) {
    if (domain.ends_with(".localhost")) return std::string(domain);
  }
  return std::string();
}();

TEST(StartupWindows, PillAndToastAreHiddenPanelsAboveEachOther) {
  framework::sim::Options options;
  options.monitors = {framework::Monitor{"retina", {0, 0}, {1440, 900}, 2.0}};
  SimDesktop desktop(std::move(options));
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  auto& sim = desktop.platform();

  auto pill = sim.window("pill");
  auto toast = sim.window("toast");
  ASSERT_TRUE(pill && toast);
  EXPECT_EQ(pill->url, "wexlor://localhost/pill");
  EXPECT_EQ(toast->url, "wexlor://localhost/toast");
  EXPECT_EQ(pill->size.width, 120);
  EXPECT_EQ(pill->size.height, 50);
  EXPECT_EQ(toast->size.width, 400);
  EXPECT_EQ(toast->size.height, 48);
  EXPECT_EQ(pill->position.x, 660);
  EXPECT_EQ(pill->position.y, 830);
  EXPECT_EQ(toast->position.x, 520);
  EXPECT_EQ(toast->position.y, 776);
  for (const auto& w : {*pill, *toast}) {
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.description.transparent);
    EXPECT_FALSE(w.description.decorations);
    EXPECT_TRUE(w.description.always_on_top);
    EXPECT_FALSE(w.description.resizable);
    EXPECT_EQ(w.description.initialization_scripts,
              std::vector<std::string>{"document.addEventListener('contextmenu', e => e.preventDefault());"});
  }
  EXPECT_THAT(desktop.log_text(), HasSubstr("Toast window position: (520, 776) - above pill at (660, 830)\n"));
  EXPECT_THAT(desktop.log_text(), HasSubstr("Created pill window and stored in WindowManager\n"));
  // The records say what this backend made of the windows, not what another platform would.
  EXPECT_THAT(desktop.log_text(), HasSubstr("Converted pill window to a simulated floating panel\n"));
  EXPECT_THAT(desktop.log_text(), HasSubstr("Converted toast window to a simulated floating panel\n"));
  EXPECT_THAT(desktop.log_text(), Not(HasSubstr("macOS")));
}

TEST(StartupWindows, MainFollowsWexlorUrlWithItsFallbacks) {
  struct Case {
    std::optional<std::string> env;
    std::string loaded;       // what the main view shows
    std::string log_excerpt;  // a record the case must write
  };
  // What `main` shows when it falls back to the built-in default, for each deployment's default: the
  // production one is an https workspace host and is admitted; the development stand-in is served over
  // plain http on a name under .localhost, which a development build admits, so a developer can sign in.
  const std::map<std::string, std::string> loaded_for_default{
      {"https://app.wexlor.com", "https://app.wexlor.com"},
      {"http://app.wexlor.localhost:8790/", "http://app.wexlor.localhost:8790/"},
  };
  const auto fallback = loaded_for_default.find(std::string(wexlor::config::kDefaultWorkspaceUrl));
  ASSERT_NE(fallback, loaded_for_default.end())
      << "no expectation for the default " << wexlor::config::kDefaultWorkspaceUrl << " of this deployment";
  const std::vector<Case> cases{
      {"https://app." + kStaging + "/home", "https://app." + kStaging + "/home",
       "Creating main Wexlor webview with URL: https://app." + kStaging + "/home\n"},
      {std::nullopt, fallback->second, "][WARN] WEXLOR_URL not set, using default\n"},
      {"app.wexlor.com", fallback->second, "Invalid WEXLOR_URL 'app.wexlor.com': "},
      // A host outside the workspace domains is refused even on the first load.
      {"http://localhost:5173/", "about:blank", "Creating main Wexlor webview with URL: http://localhost:5173/\n"},
  };
  for (const auto& c : cases) {
    framework::sim::Options options;
    if (c.env) options.env["WEXLOR_URL"] = *c.env;
    SimDesktop desktop(std::move(options));
    auto app = start_app(desktop);
    ASSERT_TRUE(app);
    auto main = desktop.platform().window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->url, c.loaded) << c.env.value_or("(unset)");
    EXPECT_THAT(desktop.log_text(), HasSubstr(c.log_excerpt));
    EXPECT_EQ(main->size.width, 1200);
    EXPECT_EQ(main->description.min_size->width, 800);
    EXPECT_FALSE(main->visible) << "first launch shows onboarding, not main";
  }
}

TEST(StartupWindows, NavigationFilterAdmitsOnlyWorkspaceHosts) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"https://" + kProduction + "/", true},
      {"https://app." + kStaging + "/x?y#z", true},
      {"https://APP." + kProduction + "/", true},
      {"https://evil.example/", false},
      {"https://" + kProduction + ".evil.example/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"file:///etc/passwd", false},
      // A workspace host under another scheme, the application's own page scheme among them.
      {"wexlor://app." + kProduction + "/index.html", false},
      {"http://app." + kProduction + "/", false},
      {"ws://app." + kStaging + "/", false},
      {"//app." + kProduction + "/", false},
      // Plain http only for a development build's local workspace (a name under .localhost,
      // resolved to loopback by the web engine), and only on a workspace host.
      {"http://app." + kLocalDomain + ":8790/", wexlor::config::kDevBuild && !kLocalDomain.empty()},
      {"http://APP." + kLocalDomain + "/", wexlor::config::kDevBuild && !kLocalDomain.empty()},
      {"http://evil.localhost:8790/", false},
      {"http://" + kProduction + ".localhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wexlor::lib::allow_navigation(c.url), c.allowed) << c.url;

  framework::sim::Options options;
  options.env["WEXLOR_URL"] = "https://app." + kProduction + "/";
  SimDesktop with_main(std::move(options));
  auto app = start_app(with_main);
  ASSERT_TRUE(app);
  EXPECT_FALSE(with_main.platform().navigate("main", "https://evil.example/page"));
  EXPECT_EQ(with_main.platform().window("main")->url, "https://app." + kProduction + "/");
}

TEST(StartupWindows, MainGetsTheNavigationHandlerThenTheNotificationBridge) {
  SimDesktop desktop;
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  auto main = desktop.platform().window("main");
  ASSERT_TRUE(main);
  ASSERT_EQ(main->description.initialization_scripts.size(), 1u);
  const std::string& script = main->description.initialization_scripts[0];
  const auto handler = script.find("Wexlor Desktop Navigation Handler");
  const auto bridge = script.find("Notification Bridge for Wexlor Desktop");
  ASSERT_NE(handler, std::string::npos);
  ASSERT_NE(bridge, std::string::npos);
  EXPECT_LT(handler, bridge);
  EXPECT_EQ(script.substr(script.rfind("/*", bridge) - 3, 3), ");\n") << "one line feed between the two scripts";
  EXPECT_THAT(script, HasSubstr("var WEXLOR_DOMAINS = [\"" + kProduction + "\",\"" + kStaging + "\"];"));
  EXPECT_EQ(script.find("__WEXLOR_DOMAINS__"), std::string::npos);
  for (const char* label : {"dashboard", "onboarding"}) {
    auto window = desktop.platform().window(label);
    ASSERT_TRUE(window) << label;
    EXPECT_TRUE(window->description.initialization_scripts.empty()) << label;
  }
}

// `main` could not reach its workspace host at start (no route, refused certificate): it loads the
// page again when the user opens it (tray "Open Wexlor", a second launch) and when the network
// comes back, and only then; the navigation filter still decides every load.
TEST(StartupWindows, AFailedMainLoadsAgainWhenOpenedAndWhenTheNetworkComesBack) {
  framework::sim::Options options;
  options.env["WEXLOR_URL"] = "https://app." + kProduction + "/";
  SimDesktop desktop(std::move(options));
  auto& sim = desktop.platform();
  sim.set_network_available(false);
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  const std::string page = "https://app." + kProduction + "/";
  const auto loads = [&] { return sim.window("main")->loads; };
  ASSERT_EQ(loads(), std::vector<std::string>{page});
  ASSERT_TRUE(sim.window("main")->load_failed);

  ASSERT_TRUE(sim.tray().activate_menu_item("main", "open_wexlor"));
  sim.settle();
  EXPECT_EQ(loads().size(), 2u) << "opened again: another try, which fails while the network is down";
  wexlor::lib::handle_second_instance(*app, {}, {});
  sim.settle();
  EXPECT_EQ(loads().size(), 3u) << "a second launch opens it too";

  sim.set_network_available(true);
  EXPECT_EQ(loads().size(), 4u);
  EXPECT_FALSE(sim.window("main")->load_failed);
  wexlor::lib::handle_second_instance(*app, {}, {});
  sim.settle();
  EXPECT_EQ(loads().size(), 4u) << "a page that loaded is not loaded again";
}

TEST(StartupWindows, AMainRefusedByTheFilterIsNeverLoaded) {
  framework::sim::Options options;
  options.env["WEXLOR_URL"] = "https://evil.example/";
  SimDesktop desktop(std::move(options));
  auto& sim = desktop.platform();
  sim.set_network_available(false);
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  wexlor::lib::handle_second_instance(*app, {}, {});
  sim.settle();
  sim.set_network_available(true);
  EXPECT_TRUE(sim.window("main")->loads.empty());
  EXPECT_EQ(sim.window("main")->url, "about:blank");
}

}  // namespace startup_windows_test
