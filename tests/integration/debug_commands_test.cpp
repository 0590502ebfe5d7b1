// The two diagnostic commands: the pill report, the test events and their payloads, on the sim
// backend with windows created directly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "commands/debug.hpp"
#include "commands/settings.hpp"
#include "framework/app.hpp"
#include "framework/sim.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/shell_app.hpp"
#include "support/sim_app.hpp"
#include "window_manager.hpp"

namespace debug_commands_test {

using framework::JsonValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using wexlor::state::AppState;
using wexlor::state_machine::RecordingState;
using wexlor::testing::LogCapture;
using wexlor::testing::SimDesktop;
using wexlor::window_manager::WindowManager;

// The shell's state on the sim desktop, with commands run through the command table.
class Shell : public wexlor::testing::ShellApp {
 public:
  // Pumps after the command so that events it queued have been delivered to the windows before a
  // test reads them.
  framework::Result<JsonValue> run(std::string_view command, const JsonValue& args = JsonValue::object()) {
    auto answer = wexlor::testing::call_command(app(), command, args);
    sim().pump();
    return answer;
  }
};

// The leading newline follows a line that already ended, so it yields the blank line between the
// report's sections.
constexpr char kTestLine[] = "\nTesting event emission to pill window...\n";

// Uses EXPECT because a googletest ASSERT cannot be used in a function that returns a value. On
// failure it returns an empty string, so the caller's comparison fails as well.
std::string report_of(Shell& shell) {
  auto answer = shell.run("debug_transcription_flow");
  EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error_text());
  return answer.ok() && answer->is_string() ? answer->get<std::string>() : std::string();
}

// Keeps just the two events these commands send, so other traffic to the window cannot upset the
// comparisons.
std::vector<std::string> test_events(Shell& shell, const std::string& label) {
  std::vector<std::string> out;
  for (const auto& e : shell.events(label)) {
    if (e.event == "test-event" || e.event == "transcription-complete") out.push_back(e.event);
  }
  return out;
}

// Each block starts its own Shell, so no manager, window or recording state carries over. The
// blocks step from no manager, to a manager without a pill, to a hidden pill, to a visible one.
TEST(DebugTranscriptionFlow, ReportsEachStateOfTheWindowManagerAndThePill) {
  {
    Shell shell;
    shell.open("main");
    // Without a manager the report leaves out the pill lines altogether, and the failed test event
    // becomes a line of the report while the command itself still succeeds.
    EXPECT_EQ(report_of(shell), std::string("✗ Window manager is NOT initialized\n") + kTestLine +
                                    "✗ Test event failed: WindowManager not initialized\n" +
                                    "\nCurrent recording state: Idle\n");
    EXPECT_THAT(test_events(shell, "main"), IsEmpty());
  }
  {
    // No pill: the event is dropped, yet counts as sent.
    Shell shell;
    shell.open("main");
    shell.store_manager();
    EXPECT_EQ(report_of(shell), std::string("✓ Window manager is initialized\n") + "✗ Pill window does NOT exist\n" +
                                    kTestLine + "✓ Test event emitted successfully\n" +
                                    "\nCurrent recording state: Idle\n");
    // Main must not get the event in the pill's place. The transcription test event behaves
    // differently: without a pill it goes to every window.
    EXPECT_THAT(test_events(shell, "main"), IsEmpty());
  }
  {
    Shell shell;
    shell.open("main");
    shell.open("pill");
    shell.store_manager();
    EXPECT_EQ(report_of(shell), std::string("✓ Window manager is initialized\n") + "✓ Pill window exists\n" +
                                    "✗ Pill window is NOT visible\n" + kTestLine +
                                    "✓ Test event emitted successfully\n" + "\nCurrent recording state: Idle\n");
    // A hidden pill still receives the event; visibility changes the report and not the delivery.
    EXPECT_THAT(test_events(shell, "pill"), ElementsAre("test-event"));
  }
  {
    Shell shell;
    auto pill = shell.open("pill");
    shell.store_manager();
    // Window calls belong on the main thread, so the show is dispatched there and its result is
    // brought back.
    ASSERT_TRUE(shell.app().dispatch_and_wait([&pill] { return pill->show(); }).ok());
    // The state goes from Idle through Starting to Recording, and the report's last line must show
    // where it ended.
    ASSERT_TRUE(shell.state().recording_state->transition_with_fallback(RecordingState::Starting, std::nullopt).ok());
    ASSERT_TRUE(shell.state().recording_state->transition_with_fallback(RecordingState::Recording, std::nullopt).ok());
    EXPECT_EQ(report_of(shell), std::string("✓ Window manager is initialized\n") + "✓ Pill window exists\n" +
                                    "✓ Pill window is visible\n" + kTestLine + "✓ Test event emitted successfully\n" +
                                    "\nCurrent recording state: Recording\n");
  }
}

TEST(DebugTranscriptionFlow, TheTestEventCarriesAMessageAndATimestampInThatOrder) {
  Shell shell;
  shell.open("pill");
  shell.store_manager();
  (void)report_of(shell);
  auto events = shell.events("pill");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "test-event");
  const auto& payload = events[0].payload;
  ASSERT_TRUE(payload.is_object());
  ASSERT_EQ(payload.size(), 2u);
  // The payload has exactly two keys, so finding message first puts timestamp second.
  EXPECT_EQ(payload.begin().key(), "message");
  EXPECT_EQ(payload["message"], "This is a test event");
  // The fraction is either absent or has 3, 6 or 9 digits, and UTC is written as +00:00 and not as
  // Z.
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  EXPECT_TRUE(std::regex_match(payload["timestamp"].get<std::string>(), form)) << payload.dump();
}

// The fraction grows in groups of three and is padded with zeros: 250 ms gives .250, 250001 µs
// gives .250001, and 7 ns needs all nine digits, .000000007. A whole second has no fraction and no
// dot.
TEST(DebugTranscriptionFlow, TimestampsUseTheFewestFractionDigitsThatHoldTheInstant) {
  using namespace std::chrono;
  // 2025-03-10T08:15:30Z
  const system_clock::time_point whole{seconds(1741594530)};
  struct Case {
    nanoseconds after;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds(0), "2025-03-10T08:15:30+00:00"},
      {milliseconds(250), "2025-03-10T08:15:30.250+00:00"},
      {milliseconds(1), "2025-03-10T08:15:30.001+00:00"},
      {microseconds(250'001), "2025-03-10T08:15:30.250001+00:00"},
      {nanoseconds(250'000'001), "2025-03-10T08:15:30.250000001+00:00"},
      {nanoseconds(7), "2025-03-10T08:15:30.000000007+00:00"},
  };
  for (const auto& c : cases) {
    // The cast drops whatever system_clock cannot hold, so the rows with single nanoseconds need a
    // clock that ticks in nanoseconds.
    EXPECT_EQ(wexlor::commands::debug::utc_timestamp(whole + duration_cast<system_clock::duration>(c.after)), c.text);
  }
  const auto payload = wexlor::commands::debug::test_event_payload(whole);
  EXPECT_EQ(payload.dump(), R"({"message":"This is a test event","timestamp":"2025-03-10T08:15:30+00:00"})");
}

TEST(TestTranscriptionEvent, SendsTheTextToThePillAndLogsEachStep) {
  Shell shell;
  shell.open("main");
  shell.open("pill");
  shell.store_manager();
  // Started after the set-up, so that the exact count of two lines covers the command alone.
  LogCapture capture;
  auto answer = shell.run("test_transcription_event", JsonValue{{"text", "hello there"}});
  ASSERT_TRUE(answer.ok()) << answer.error_text();
  EXPECT_TRUE(answer->is_null());
  auto events = shell.events("pill");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "transcription-complete");
  // The command adds the fixed model name itself; the caller supplies the text and nothing else.
  EXPECT_EQ(events[0].payload.dump(), R"({"model":"test-model","text":"hello there"})");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[wexlor_app_lib::commands::debug][INFO] [TEST] Emitting test "
                                  "transcription-complete event with text: 'hello there'"));
  EXPECT_THAT(lines[1], HasSubstr("[wexlor_app_lib::commands::debug][INFO] [TEST] Test transcription-complete "
                                  "event emitted successfully"));
}

// With a manager but no pill, the event is sent app-wide instead of being dropped, and the command
// still answers null.
TEST(TestTranscriptionEvent, WithoutAPillTheEventGoesToEveryWindow) {
  Shell shell;
  shell.open("main");
  shell.store_manager();
  auto answer = shell.run("test_transcription_event", JsonValue{{"text", "x"}});
  ASSERT_TRUE(answer.ok()) << answer.error_text();
  EXPECT_TRUE(answer->is_null());
  EXPECT_THAT(test_events(shell, "main"), ElementsAre("transcription-complete"));
}

// No manager is stored, so delivery fails although a pill window is open. The line announcing the
// attempt is still logged first, which puts the error in the second line.
TEST(TestTranscriptionEvent, AFailedDeliveryRejectsWithItsTextAndLogsAnError) {
  Shell shell;
  shell.open("pill");
  LogCapture capture;
  auto answer = shell.run("test_transcription_event", JsonValue{{"text", "x"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error_text(), "WindowManager not initialized");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("[wexlor_app_lib::commands::debug][ERROR] [TEST] Failed to emit test "
                                  "transcription-complete event: WindowManager not initialized"));
  EXPECT_THAT(test_events(shell, "pill"), IsEmpty());
}

// Covers an absent key, a number and an explicit null. The command's body logs before it emits, so
// an empty log shows that the arguments were refused before it began.
TEST(TestTranscriptionEvent, AMissingOrNonStringTextIsRefusedBeforeTheBodyRuns) {
  Shell shell;
  shell.open("pill");
  shell.store_manager();
  LogCapture capture;
  for (const JsonValue& args : {JsonValue::object(), JsonValue{{"text", 5}}, JsonValue{{"text", nullptr}}}) {
    EXPECT_FALSE(shell.run("test_transcription_event", args).ok()) << args.dump();
  }
  EXPECT_THAT(capture.lines(), IsEmpty());
  EXPECT_THAT(test_events(shell, "pill"), IsEmpty());
}

}  // namespace debug_commands_test
