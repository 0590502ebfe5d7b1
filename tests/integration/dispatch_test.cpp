// Command routing from a page through the access check and the dispatcher, on the sim backend.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/deployment.hpp"
#include "lib/run.hpp"
#include "support/sim_app.hpp"

namespace dispatch_test {

using wexlor::testing::SimDesktop;
using wexlor::testing::start_app;

TEST(Dispatch, UnknownUnbuiltAndMalformedCallsGetTheFrameworkTexts) {
  SimDesktop desktop;
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  auto& sim = desktop.platform();
  const std::string remote = "https://app." + std::string(wexlor::config::kWorkspaceDomains[0]) + "/";

  struct Case {
    std::string window;
    std::string origin;  // "" = the application's own page
    std::string command;
    framework::JsonValue args;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases{
      // Permitted by the configuration but not a command of the dispatcher.
      {"dashboard", "", "get_transcription_history", framework::JsonValue::object(), false,
       "Command get_transcription_history not found"},
      // A name no permission mentions is refused by the access check before any lookup.
      {"dashboard", "", "x", framework::JsonValue::object(), false, "Command x not allowed by ACL"},
      // Refused before the dispatcher.
      {"dashboard",
       "",
       "show_notification",
       {{"title", "t"}, {"body", "b"}},
       false,
       "Command show_notification not allowed by ACL"},
      {"main", remote, "get_auth_tokens", framework::JsonValue::object(), false,
       "Command get_auth_tokens not allowed by ACL"},
      // Arguments the handler's decoder rejects.
      {"main",
       remote,
       "set_mcp_credentials",
       {{"userId", "u"}, {"businessDomain", "d"}, {"businessId", "b"}},
       false,
       "invalid args `accessToken` for command `set_mcp_credentials`: command set_mcp_credentials missing required key "
       "accessToken"},
      {"main",
       remote,
       "set_mcp_credentials",
       {{"accessToken", 5}, {"userId", "u"}, {"businessDomain", "d"}, {"businessId", "b"}},
       false,
       "invalid args `accessToken` for command `set_mcp_credentials`: invalid type: integer `5`, expected a string"},
      // A task command answered from the runtime.
      {"dashboard", "", "get_auth_status", framework::JsonValue::object(), true, ""},
  };
  for (const auto& c : cases) {
    auto answer = sim.invoke(c.window, c.origin, c.command, c.args);
    ASSERT_TRUE(answer.answered) << c.command;
    EXPECT_EQ(answer.ok, c.ok) << c.command;
    EXPECT_EQ(answer.error, c.error) << c.command;
  }
  auto status = sim.invoke("dashboard", "", "get_auth_status");
  EXPECT_EQ(status.value, framework::JsonValue(false));
}

}  // namespace dispatch_test
