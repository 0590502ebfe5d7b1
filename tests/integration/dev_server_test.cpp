// Development builds with the development server up: the local pages load from it and call as
// the local pages they are; remote content from the same address gains nothing.

#include <gtest/gtest.h>

#include <string>

#include "commands/table.hpp"
#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "support/closed_port.hpp"
#include "support/sim_app.hpp"

namespace dev_server_test {

using framework::App;
using wexlor::testing::SimDesktop;

// Starts the product's app on a simulated desktop with the development server switched on or off,
// then checks where its windows load from and which page calls the access list lets through.
// start() builds the app and creates two windows, one showing a local page and one an external
// address on the same host and port. Two tests differ just in the flag passed to it; the third
// probes a real port instead.
const std::string kDevServer = "http://localhost:1420/";

// The server address is configured in both modes, so whatever differs between the two tests comes
// from use_dev_server alone.
std::shared_ptr<App> start(SimDesktop& desktop, bool use_dev_server) {
  auto context = wexlor::testing::product_context();
  context.config.dev_server = framework::DevServer{kDevServer};
  context.use_dev_server = use_dev_server;
  auto started = wexlor::testing::run_app(desktop.platform(), std::move(context), [](framework::AppBuilder& builder) {
    builder.setup([](App& app) -> framework::Result<void> {
      framework::WindowDescription pill;
      pill.label = "pill";
      pill.url = framework::WebviewUrl::app("pill.html");
      framework::WindowDescription main;
      main.label = "main";
      main.url = framework::WebviewUrl::external("http://localhost:1420/index.html");
      for (const auto& d : {pill, main}) {
        if (auto made = app.create_window(d); !made) return made.error();
      }
      return framework::ok();
    });
  });
  desktop.platform().settle();
  return started;
}

TEST(DevServer, LocalPagesLoadFromItAndCallAsLocalPages) {
  SimDesktop desktop;
  auto app = start(desktop, true);
  auto& sim = desktop.platform();
  EXPECT_EQ(sim.window("pill")->url, "http://localhost:1420/pill.html");
  EXPECT_EQ(sim.window("dashboard")->url, "http://localhost:1420/index.html");

  // Granted to the local pages: it reaches the (empty) dispatcher instead of the refusal.
  auto local = sim.invoke("pill", "http://localhost:1420/pill.html", "get_settings");
  EXPECT_EQ(local.error, "Command get_settings not found");
  // Same address as the local page, but this window was created with an external one, so the call
  // is refused instead of reaching the dispatcher.
  auto remote = sim.invoke("main", "http://localhost:1420/index.html", "get_settings");
  EXPECT_EQ(remote.error, "Command get_settings not allowed by ACL");
}

TEST(DevServer, WithoutItThePagesComeFromTheEmbeddedTable) {
  SimDesktop desktop;
  auto app = start(desktop, false);
  auto& sim = desktop.platform();
  EXPECT_EQ(sim.window("pill")->url.find("localhost:1420"), std::string::npos);
  // The caller address that counted as local in the previous test is refused here, because the
  // flag is off.
  auto call = sim.invoke("pill", "http://localhost:1420/pill.html", "get_settings");
  EXPECT_EQ(call.error, "Command get_settings not allowed by ACL");
}

TEST(DevServer, ListeningIsToldByAConnection) {
  wexlor::testing::BoundPort port;
  ASSERT_TRUE(port.bound());
  EXPECT_FALSE(framework::dev_server_listening(port.url(), 300)) << "bound but not listening";
  ASSERT_TRUE(port.listen(1));
  EXPECT_TRUE(framework::dev_server_listening(port.url(), 300));
  port.close();
  // An address that cannot be parsed answers false, like a port where nobody listens.
  EXPECT_FALSE(framework::dev_server_listening("not a url", 300));
}

}  // namespace dev_server_test
