// The permission commands from a page on the sim desktop: their answers, their events, how often
// and when they ask the system, and the automation probe's verdicts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/clock.hpp"
#include "framework/sim.hpp"
#include "support/log_capture.hpp"
#include "support/sim_app.hpp"

namespace permissions_test {

using framework::JsonValue;
using framework::sim::SimPermissions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using wexlor::testing::SimDesktop;
using wexlor::testing::start_app;
using Grant = SimPermissions::Grant;
using namespace std::chrono_literals;

// The permission events the dashboard's page received, in order.
std::vector<std::string> permission_events(SimDesktop& desktop) {
  std::vector<std::string> names;
  const auto record = desktop.platform().window("dashboard");
  for (const auto& e : record->events) {
    if (e.event.find("-granted") != std::string::npos || e.event.find("-denied") != std::string::npos) {
      EXPECT_TRUE(e.payload.is_null()) << e.event;
      names.push_back(e.event);
    }
  }
  return names;
}

// Gaps between consecutive instants, in ms.
std::vector<long> gaps_ms(const std::vector<framework::Clock::time_point>& at) {
  std::vector<long> gaps;
  for (std::size_t i = 1; i < at.size(); ++i) {
    gaps.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count()));
  }
  return gaps;
}

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    app = start_app(desktop);
    ASSERT_TRUE(app);
  }
  SimPermissions& grants() { return desktop.platform().permissions(); }
  framework::sim::InvokeAnswer call(const std::string& command) {
    return desktop.platform().invoke("dashboard", "", command);
  }

  SimDesktop desktop;
  std::shared_ptr<framework::App> app;
};

// Both checks share the loop: a grant answers at the first query, a refusal after three queries
// 200 ms apart; neither sends an event.
TEST_F(Permissions, ChecksRetryThreeTimesTwoHundredMillisecondsApart) {
  struct Case {
    const char* command;
    Grant grant;
    const char* refused_log;
  };
  for (const auto& c : {Case{"check_microphone_permission", Grant::Microphone,
                             "Microphone permission is not authorized after 3 attempts"},
                        Case{"check_accessibility_permission", Grant::Accessibility,
                             "Accessibility permission is not authorized after 3 attempts"}}) {
    SCOPED_TRACE(c.command);
    wexlor::testing::LogCapture logs(wexlor::testing::LogCapture::all_levels());
    const auto before = grants().queries(c.grant).size();
    auto refused = call(c.command);
    ASSERT_TRUE(refused.ok) << refused.error;
    EXPECT_EQ(refused.value, JsonValue(false));
    auto asked = grants().queries(c.grant);
    asked.erase(asked.begin(), asked.begin() + static_cast<long>(before));
    EXPECT_THAT(gaps_ms(asked), ElementsAre(200, 200));
    EXPECT_TRUE(has_line(logs.lines(), "Permission check returned false, retrying... (attempt 1/3)"));
    EXPECT_TRUE(has_line(logs.lines(), "Permission check returned false, retrying... (attempt 2/3)"));
    EXPECT_TRUE(has_line(logs.lines(), c.refused_log));

    grants().set_granted(c.grant, true);
    const auto before_grant = grants().queries(c.grant).size();
    auto granted = call(c.command);
    ASSERT_TRUE(granted.ok);
    EXPECT_EQ(granted.value, JsonValue(true));
    EXPECT_EQ(grants().queries(c.grant).size(), before_grant + 1);
  }
  EXPECT_THAT(permission_events(desktop), ElementsAre());
}

// The three paths of each request: already granted (no request made), granted by the user
// within the 500 ms, still refused at the single re-query.
TEST(PermissionRequests, AnswerTheStateHalfASecondLaterAndSendTheirEvent) {
  struct Case {
    const char* command;
    Grant grant;
    const char* granted_event;
    const char* denied_event;
  };
  for (const auto& c :
       {Case{"request_microphone_permission", Grant::Microphone, "microphone-granted", "microphone-denied"},
        Case{"request_accessibility_permission", Grant::Accessibility, "accessibility-granted",
             "accessibility-denied"}}) {
    SCOPED_TRACE(c.command);
    SimDesktop desktop;
    auto app = start_app(desktop);
    ASSERT_TRUE(app);
    auto& grants = desktop.platform().permissions();
    auto request = [&] { return desktop.platform().invoke("onboarding", "", c.command); };

    // Refused, and the user does not answer in time.
    auto denied = request();
    ASSERT_TRUE(denied.ok) << denied.error;
    EXPECT_EQ(denied.value, JsonValue(false));
    ASSERT_EQ(grants.requests(c.grant).size(), 1u);
    auto asked = grants.queries(c.grant);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], grants.requests(c.grant)[0]);
    EXPECT_THAT(gaps_ms(asked), ElementsAre(500));

    // The user grants it at the prompt.
    grants.answer_requests(c.grant, true);
    auto granted = request();
    ASSERT_TRUE(granted.ok);
    EXPECT_EQ(granted.value, JsonValue(true));
    EXPECT_EQ(grants.requests(c.grant).size(), 2u);

    // Already granted: nothing is asked of the system.
    auto already = request();
    ASSERT_TRUE(already.ok);
    EXPECT_EQ(already.value, JsonValue(true));
    EXPECT_EQ(grants.requests(c.grant).size(), 2u);

    EXPECT_THAT(permission_events(desktop), ElementsAre(c.denied_event, c.granted_event, c.granted_event));
    // Every window hears it, not only the caller.
    EXPECT_EQ(desktop.platform().window("onboarding")->events.size(),
              desktop.platform().window("dashboard")->events.size());
  }
}

TEST_F(Permissions, AFailingMicrophoneRequestIsIgnoredAndTheReQueryDecides) {
  grants().fail_requests(Grant::Microphone, "capture service unavailable");
  auto denied = call("request_microphone_permission");
  ASSERT_TRUE(denied.ok) << denied.error;
  EXPECT_EQ(denied.value, JsonValue(false));
  EXPECT_THAT(permission_events(desktop), ElementsAre("microphone-denied"));
}

TEST_F(Permissions, NotificationRequestAlwaysAnswersTrue) {
  auto answer = call("request_notification_permission");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, JsonValue(true));
  EXPECT_TRUE(grants().requests(Grant::Notifications).empty());
}

// The probe's verdicts: success whatever it printed, the two refusal texts anywhere in standard
// error, anything else as an error carrying standard error untouched, and a program that cannot
// start.
TEST_F(Permissions, AutomationProbeClassifiesTheOutcome) {
  struct Case {
    framework::Result<framework::ProbeExit> outcome;
    bool ok;
    JsonValue value;
    std::string error;
  };
  const std::vector<Case> cases{
      {framework::ProbeExit{0, "", "warning: nothing\n"}, true, JsonValue(true), ""},
      {framework::ProbeExit{0, "12345\n", ""}, true, JsonValue(true), ""},
      {framework::ProbeExit{1, "", "System Events got an error: osascript is not allowed assistive access. (-1719)\n"},
       true, JsonValue(false), ""},
      {framework::ProbeExit{1, "", "execution error: Not authorized to send Apple events to System Events. (-1743)\n"},
       true, JsonValue(false), ""},
      {framework::ProbeExit{1, "", "  XGetInputFocus failed\n"}, false, JsonValue(),
       "AppleScript error:   XGetInputFocus failed\n"},
      {framework::ProbeExit{2, "", "bad \xff byte"}, false, JsonValue(), "AppleScript error: bad \xEF\xBF\xBD byte"},
      {framework::ProbeExit{137, "", ""}, false, JsonValue(), "AppleScript error: "},
      {framework::err("No such file or directory (os error 2)"), false, JsonValue(),
       "Failed to run AppleScript: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    grants().set_probe_outcome(c.outcome);
    const auto runs = grants().probe_runs();
    auto answer = call("test_automation_permission");
    EXPECT_EQ(grants().probe_runs(), runs + 1);
    ASSERT_EQ(answer.ok, c.ok) << answer.error;
    if (c.ok) {
      EXPECT_EQ(answer.value, c.value);
    } else {
      EXPECT_EQ(answer.error, c.error);
    }
  }
}

}  // namespace permissions_test
