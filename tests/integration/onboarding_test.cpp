// Completing and re-running the onboarding, and the notification command, on the sim desktop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/onboarding.hpp"
#include "config/deployment.hpp"
#include "framework/menu.hpp"
#include "framework/sim.hpp"
#include "support/log_capture.hpp"
#include "support/sim_app.hpp"
#include "vocabulary/auth.hpp"
#include "vocabulary/tray_menu.hpp"

namespace onboarding_test {

using framework::JsonValue;
using framework::sim::ShownNotification;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using wexlor::testing::SimDesktop;
using wexlor::testing::start_app;
using namespace std::chrono_literals;

namespace onboarding = wexlor::commands::onboarding;

// Title and body are compared together, so a change to either text fails each test that expects
// the welcome.
const ShownNotification kWelcome{"Wexlor is ready!", "You'll receive notifications here."};

std::string remote_origin() { return "https://app." + std::string(wexlor::config::kWorkspaceDomains[0]) + "/"; }

// Matches a part of a line, so whatever surrounds the text in a captured line doesn't matter.
bool has_line(const wexlor::testing::LogCapture& logs, const std::string& text) {
  for (const auto& l : logs.lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Reads the settings file and not the app's memory, so a value here proves the write happened.
// Empty text and a missing key both give nullopt, which keeps "nothing stored" apart from a stored
// false.
std::optional<bool> stored_flag(SimDesktop& desktop) {
  const auto text = wexlor::testing::read_file(desktop.data_dir() / "settings");
  if (text.empty()) return std::nullopt;
  auto stored = JsonValue::parse(text);
  if (!stored.contains("onboarding_completed")) return std::nullopt;
  return stored["onboarding_completed"].get<bool>();
}

// The window calls made since `from` (an index into the record's calls).
std::vector<std::string> calls_since(SimDesktop& desktop, const std::string& label, std::size_t from) {
  auto record = desktop.platform().window(label);
  if (!record) return {};
  // The index is held to the list's length: with 3 calls and a `from` of 5 the range starts at its
  // own end and comes out empty.
  return {record->calls.begin() + static_cast<long>(std::min(from, record->calls.size())), record->calls.end()};
}

// Taken just before an action and handed to calls_since afterwards, so that calls made during
// startup don't count. A label without a window counts as 0, which makes a later slice start at
// the first call.
std::size_t call_count(SimDesktop& desktop, const std::string& label) {
  auto record = desktop.platform().window(label);
  return record ? record->calls.size() : 0;
}

// The test moves the sim's clock itself, so the delay is pinned to the millisecond without any
// real waiting.
TEST(CompleteOnboarding, SavesTheFlagClosesTheWizardShowsMainAndWelcomesAfterOneAndAHalfSeconds) {
  SimDesktop desktop;
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  wexlor::testing::LogCapture logs;
  auto& sim = desktop.platform();
  const auto main_before = call_count(desktop, "main");

  auto answer = sim.invoke("onboarding", "", "complete_onboarding");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(stored_flag(desktop), std::optional<bool>(true));
  EXPECT_FALSE(sim.window("onboarding")->alive);  // a close request that went through
  // ElementsAre checks order and number too: one more call on the main window, or focus before
  // show, would fail here.
  EXPECT_THAT(calls_since(desktop, "main", main_before), ElementsAre("show", "center", "focus"));
  EXPECT_TRUE(sim.window("main")->visible);
  EXPECT_TRUE(has_line(logs, "[ONBOARDING] MCP credentials available: false"));
  EXPECT_TRUE(has_line(logs, "[ONBOARDING] Onboarding window closed"));
  EXPECT_TRUE(has_line(logs, "[ONBOARDING] Full app initialized, onboarding complete!"));

  // The welcome notification comes 1.5 s later, not before.
  EXPECT_TRUE(sim.notifications().shown().empty());
  // 1499 ms and the 1 ms below add up to exactly 1500, so a welcome that came too early fails on
  // this side and one that came too late on the other.
  sim.advance(1499ms);
  EXPECT_TRUE(sim.notifications().shown().empty());
  sim.advance(1ms);
  EXPECT_THAT(sim.notifications().shown(), ElementsAre(kWelcome));
  EXPECT_TRUE(has_line(logs, "[ONBOARDING] Welcome notification sent"));

  // Again, with no wizard left: the close is skipped, the rest happens once more.
  const auto main_again = call_count(desktop, "main");
  // The dashboard asks this time, because the first run closed the onboarding window that made the
  // earlier call.
  auto second = sim.invoke("dashboard", "", "complete_onboarding");
  ASSERT_TRUE(second.ok) << second.error;
  sim.advance(1500ms);
  // Counted from the fresh index main_again; from main_before the list would hold both rounds, six
  // calls.
  EXPECT_THAT(calls_since(desktop, "main", main_again), ElementsAre("show", "center", "focus"));
  EXPECT_THAT(sim.notifications().shown(), ElementsAre(kWelcome, kWelcome));
}

// Each case gets its own desktop and app, so the sign-in state, the saved flag and the registered
// builder don't carry over to the next one.
TEST(CompleteOnboarding, BuildsTheTrayMenuForTheSignInState) {
  struct Case {
    bool signed_in;
    bool builder_fails;
  };
  for (const auto& c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    // The trace reads as two digits, signed_in then builder_fails: "10" is signed in with a
    // working builder.
    SCOPED_TRACE(std::to_string(c.signed_in) + std::to_string(c.builder_fails));
    SimDesktop desktop;
    auto app = start_app(desktop);
    ASSERT_TRUE(app);
    if (c.signed_in) {
      app->try_state<wexlor::vocabulary::auth::AuthState>()->set_tokens(
          {"token", "user", "acme.example", std::nullopt});
    }
    std::vector<bool> asked;
    wexlor::vocabulary::tray_menu::register_tray_menu_builder(
        *app, [&asked, fail = c.builder_fails](framework::App&, bool signed_in) -> framework::Result<framework::Menu> {
          asked.push_back(signed_in);
          if (fail) return framework::err("no devices");
          // The item's id records which state the builder was given, so the installed tray menu
          // can be checked for it below.
          return framework::Menu::build({framework::MenuItem::item(signed_in ? "in" : "out", "State")});
        });
    auto& sim = desktop.platform();
    auto answer = sim.invoke("onboarding", "", "complete_onboarding");
    // One entry means that the builder ran exactly once, and its value is the state it was told.
    EXPECT_THAT(asked, ElementsAre(c.signed_in));
    // Goes past the 1.5 s delay of the welcome, so an empty list below means none was coming, not
    // that it was still waiting.
    sim.advance(2s);
    if (c.builder_fails) {
      EXPECT_FALSE(answer.ok);
      // The builder's own "no devices" comes back behind the command's prefix.
      EXPECT_EQ(answer.error, "Failed to build tray menu: no devices");
      // The flag stays saved and the wizard closed; the full application is not brought up.
      EXPECT_EQ(stored_flag(desktop), std::optional<bool>(true));
      EXPECT_FALSE(sim.window("onboarding")->alive);
      EXPECT_FALSE(sim.window("main")->visible);
      EXPECT_TRUE(sim.notifications().shown().empty());
    } else {
      ASSERT_TRUE(answer.ok) << answer.error;
      EXPECT_EQ(sim.tray().record("main")->menu.items().at(0).id, c.signed_in ? "in" : "out");
      EXPECT_THAT(sim.notifications().shown(), ElementsAre(kWelcome));
    }
  }
}

// Saving comes before the window changes: when it fails, the command stops with the wizard still
// open and main still hidden, so the user can try again.
TEST(CompleteOnboarding, AFailedSaveChangesNothingElse) {
  framework::sim::Options options;
  // Puts the files in memory, where memory_files() can be told to refuse writes.
  options.memory_files = true;
  SimDesktop desktop(options);
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  auto& sim = desktop.platform();
  // Set after start_app, so startup runs with a working store and the command is what meets the
  // failure.
  sim.memory_files()->fail_writes();
  auto answer = sim.invoke("onboarding", "", "complete_onboarding");
  ASSERT_FALSE(answer.ok);
  EXPECT_THAT(answer.error, ::testing::StartsWith("Failed to save settings: "));
  sim.advance(2s);
  EXPECT_TRUE(sim.window("onboarding")->alive);
  EXPECT_FALSE(sim.window("main")->visible);
  EXPECT_TRUE(sim.notifications().shown().empty());
}

// The welcome is sent 1.5 s after the command has answered, so its failure can't be part of the
// answer and shows up in the log.
TEST(CompleteOnboarding, AFailedWelcomeIsOnlyLogged) {
  SimDesktop desktop;
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  wexlor::testing::LogCapture logs;
  auto& sim = desktop.platform();
  sim.notifications().fail("no notification daemon");
  auto answer = sim.invoke("onboarding", "", "complete_onboarding");
  ASSERT_TRUE(answer.ok) << answer.error;
  sim.advance(2s);
  EXPECT_TRUE(has_line(logs, "[ONBOARDING] Failed to send welcome notification: no notification daemon"));
}

TEST(ShowOnboardingWindow, ShowsTheConfiguredWizardOrMakesANewOne) {
  SimDesktop desktop;
  // Has to be written before start_app: the stored true is why the wizard starts hidden, which the
  // assertion below confirms before the test relies on it.
  wexlor::testing::write_file(desktop.data_dir() / "settings", R"({"onboarding_completed": true})");
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  auto& sim = desktop.platform();
  ASSERT_FALSE(sim.window("onboarding")->visible);
  const auto labels_before = sim.window_labels();

  // The configured window still exists (hidden): it is shown as configured.
  auto before = call_count(desktop, "onboarding");
  auto shown = sim.invoke("dashboard", "", "show_onboarding_window");
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_THAT(calls_since(desktop, "onboarding", before), ElementsAre("show", "center", "focus"));
  // 900 is the configured width, while a wizard made by the command is 800 wide, so this tells the
  // two apart.
  EXPECT_EQ(sim.window("onboarding")->description.size.width, 900);
  // Showing the wizard also takes the stored flag back from true to false.
  EXPECT_EQ(stored_flag(desktop), std::optional<bool>(false));
  EXPECT_EQ(sim.window_labels(), labels_before);

  // Completed again in this run: the wizard is gone, so a new one is made.
  ASSERT_TRUE(sim.invoke("onboarding", "", "complete_onboarding").ok);
  ASSERT_FALSE(sim.window("onboarding")->alive);
  auto made = sim.invoke("dashboard", "", "show_onboarding_window");
  ASSERT_TRUE(made.ok) << made.error;
  auto wizard = sim.window("onboarding");
  ASSERT_TRUE(wizard && wizard->alive);
  EXPECT_EQ(wizard->description.title, "Wexlor Setup");
  EXPECT_EQ(wizard->description.url.value, "onboarding.html");
  // 800 by 600 differs from the configured window's 900, so this is a newly made window and not
  // the old one revived.
  EXPECT_EQ(wizard->size.width, 800);
  EXPECT_EQ(wizard->size.height, 600);
  EXPECT_FALSE(wizard->description.resizable);
  EXPECT_TRUE(wizard->description.center);
  EXPECT_TRUE(wizard->description.maximizable);
  EXPECT_TRUE(wizard->description.minimizable);
  EXPECT_TRUE(wizard->visible);
  EXPECT_TRUE(wizard->focused);
  EXPECT_EQ(stored_flag(desktop), std::optional<bool>(false));

  // Called while that one exists: it is brought forward, nothing new is made.
  before = call_count(desktop, "onboarding");
  ASSERT_TRUE(sim.invoke("dashboard", "", "show_onboarding_window").ok);
  EXPECT_THAT(calls_since(desktop, "onboarding", before), ElementsAre("show", "center", "focus"));
}

// Unlike completing, showing doesn't depend on the save: the command still answers ok and the
// window appears.
TEST(ShowOnboardingWindow, AnUnwritableStoreStillShowsTheWizard) {
  framework::sim::Options options;
  options.memory_files = true;
  SimDesktop desktop(options);
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  desktop.platform().memory_files()->fail_writes();
  auto answer = desktop.platform().invoke("dashboard", "", "show_onboarding_window");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_TRUE(desktop.platform().window("onboarding")->visible);
}

// A page firing notifications in a loop (the issue's 200 in 1.5 s gave 200 system
// notifications): at most 5 in any 10 s reach the desktop, the rest are refused, and one warning
// records the burst.
TEST(ShowNotification, APageIsHeldToFiveInTenSeconds) {
  SimDesktop desktop;
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  auto& sim = desktop.platform();
  const auto log_before = desktop.log_text().size();
  std::vector<std::string> refusals;
  // 200 steps of 7 ms stay well inside one ten-second span. The first five calls, at 0 to 28 ms,
  // pass and the other 195 are refused.
  for (int i = 0; i < 200; ++i) {
    auto answer =
        sim.invoke("main", remote_origin(), "show_notification", {{"title", "n" + std::to_string(i)}, {"body", ""}});
    if (!answer.ok) refusals.push_back(answer.error);
    sim.advance(std::chrono::milliseconds(7));  // 200 calls in 1.4 s
  }
  EXPECT_EQ(sim.notifications().shown().size(), 5u);
  ASSERT_EQ(refusals.size(), 195u);
  EXPECT_EQ(refusals.front(), "Notification dropped: too many notifications");
  const std::string log = desktop.log_text().substr(log_before);
  // Counts occurrences by searching on from one past the last hit, so 195 refusals with a warning
  // apiece would give 195 and not 1.
  std::size_t records = 0;
  for (std::size_t at = log.find("Dropping notifications"); at != std::string::npos;
       at = log.find("Dropping notifications", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 1u);

  // Ten seconds after the first, the page may notify again.
  sim.advance(std::chrono::seconds(10));
  // The clock now stands at 11.4 s and the five accepted calls were made by 28 ms, so all of them
  // have left the ten-second span.
  EXPECT_TRUE(sim.invoke("main", remote_origin(), "show_notification", {{"title", "later"}, {"body", ""}}).ok);
  EXPECT_EQ(sim.notifications().shown().size(), 6u);
}

// Empty strings are valid values and arrive as they are; a missing key or a value of another type
// is refused before anything is shown.
TEST(ShowNotification, PassesTitleAndBodyThroughAsTheyCame) {
  SimDesktop desktop;
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  auto& sim = desktop.platform();
  struct Case {
    JsonValue args;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"title", "Invoice paid"}, {"body", "ACME paid #12"}}, true, ""},
      {{{"title", "Only a title"}, {"body", ""}}, true, ""},
      {{{"title", ""}, {"body", "no title"}}, true, ""},
      {{{"title", "t"}}, false, "missing required key body"},
      {{{"title", 5}, {"body", "b"}}, false, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto answer = sim.invoke("main", remote_origin(), "show_notification", c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.args.dump();
    if (c.ok) {
      EXPECT_TRUE(answer.value.is_null());
    } else {
      EXPECT_THAT(answer.error, HasSubstr(c.error));
    }
  }
  // Three entries for five calls: the two refused ones left nothing on the desktop.
  EXPECT_THAT(sim.notifications().shown(),
              ElementsAre(ShownNotification{"Invoice paid", "ACME paid #12"}, ShownNotification{"Only a title", ""},
                          ShownNotification{"", "no title"}));

  // The clock hasn't been advanced, but just three notifications were shown, so this call is under
  // the limit of five and the error it gets is the desktop's own, without a prefix.
  sim.notifications().fail("The name org.freedesktop.Notifications was not provided by any .service files");
  auto failed = sim.invoke("main", remote_origin(), "show_notification", {{"title", "t"}, {"body", "b"}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "The name org.freedesktop.Notifications was not provided by any .service files");
}

}  // namespace onboarding_test
