// Starting a recording on the sim desktop: the login gate, the state check, two starts at once,
// the recording-settings cache on the virtual clock, and Escape.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/audio.hpp"
#include "framework/clock.hpp"
#include "framework/sim.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "support/sim_app.hpp"
#include "vocabulary/auth.hpp"
#include "vocabulary/recorder.hpp"

namespace recording_start_test {

using framework::JsonValue;
using framework::Result;
using ::testing::HasSubstr;
using wexlor::state_machine::RecordingState;
using wexlor::testing::call_command;
using wexlor::testing::SimDesktop;
using wexlor::testing::start_app;
namespace audio = wexlor::commands::audio;
namespace auth = wexlor::vocabulary::auth;
using namespace std::chrono_literals;

// Runs the recording commands against an application started on a simulated desktop, then reads
// what that desktop kept: window events, notifications, streams built, shortcuts and log text. The
// fixture signs a user in before a test body runs, so a test about missing credentials has to take
// them away again. Tests that use call_command get the reply at once, while tests that spawn
// coroutines must let the platform settle or pump before they read a result. The last test needs
// no application and checks only the mapping from error text to toast text.
class RecordingStart : public ::testing::Test {
 protected:
  void SetUp() override {
    app = start_app(desktop);
    ASSERT_TRUE(app);
    state = app->try_state<wexlor::state::AppState>();
    app->try_state<auth::AuthState>()->set_tokens({"token", "user", "acme", std::nullopt});
  }
  // A capture left running would outlive the simulated audio host it reads from.
  void TearDown() override {
    // GoogleTest calls TearDown even when the assertion in SetUp failed, and app is null then.
    if (!app) return;
    if (auto recorder = app->try_state<wexlor::vocabulary::recorder::RecorderState>()) {
      // The lock ends with the enclosing if block, so pending work is settled without this thread
      // holding the recorder's mutex.
      std::lock_guard lock(recorder->mutex);
      if (recorder->recorder.is_recording()) (void)recorder->recorder.stop_recording();
    }
    desktop.platform().settle();
  }
  // Gives the states in the order the window received them; an event without a state field adds an
  // empty string. The label must name an existing window, because the record is dereferenced
  // unchecked.
  std::vector<std::string> states(const std::string& label) {
    std::vector<std::string> out;
    const auto record = desktop.platform().window(label);
    for (const auto& e : record->events) {
      if (e.event == "recording-state-changed") out.push_back(e.payload.value("state", std::string()));
    }
    return out;
  }
  std::size_t events_named(const std::string& label, const std::string& name) {
    std::size_t n = 0;
    const auto record = desktop.platform().window(label);
    for (const auto& e : record->events) n += e.event == name ? 1 : 0;
    return n;
  }

  // Declared before app and state, so it is destroyed after the fixture has dropped its references
  // to both.
  SimDesktop desktop;
  std::shared_ptr<framework::App> app;
  std::shared_ptr<wexlor::state::AppState> state;
};

TEST_F(RecordingStart, WithoutCredentialsTheUserIsSentToTheDashboard) {
  // Only the second value is missing here compared with SetUp, so that one gap is enough for the
  // start to be refused.
  app->try_state<auth::AuthState>()->set_tokens({"token", std::nullopt, "acme", std::nullopt});
  // With Error set beforehand, the Idle expected below must have been written by the refused start
  // and cannot be a leftover initial value.
  wexlor::state::update_recording_state(*app, RecordingState::Error, std::string("earlier"));
  auto result = call_command(*app, "start_recording");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error_text(), "Invalid credentials to use desktop app");
  EXPECT_EQ(wexlor::state::get_recording_state(*app), RecordingState::Idle);
  const auto seen = states("main");
  // The credentials are checked before the state moves, so the main window must not see even a
  // brief "starting".
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "starting"), 0);
  EXPECT_EQ(desktop.platform().notifications().shown(),
            (std::vector<framework::sim::ShownNotification>{
                {"Invalid Credentials", "Invalid Credentials to use voice features"}}));
  const auto dashboard = desktop.platform().window("dashboard");
  EXPECT_TRUE(dashboard->visible);
  EXPECT_TRUE(dashboard->focused);
  bool asked = false;
  for (const auto& e : dashboard->events) {
    asked |= e.event == "ai-access-required" && e.payload == JsonValue("Invalid Credentials to use voice features");
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(desktop.platform().audio_input().streams_built().size(), 0U);
}

TEST_F(RecordingStart, AStartRecordsShowsThePillAndTakesEscape) {
  // Leaves behind what a first Escape press in an earlier recording would: the flag set and a
  // timer pending. The new start has to clear both, or its first Escape would count as the second.
  state->escape_pressed_once->store(true);
  auto sleeper = [](framework::App& a) -> framework::Task<void> { co_await a.runtime().sleep(10min); };
  auto timer = app->runtime().spawn(sleeper(*app));
  state->escape_timer_task->set(timer);
  ASSERT_TRUE(call_command(*app, "start_recording"));
  EXPECT_EQ(wexlor::state::get_recording_state(*app), RecordingState::Recording);
  EXPECT_TRUE(desktop.platform().window("pill")->visible);
  EXPECT_EQ(events_named("pill", "recording-started"), 1U);
  EXPECT_TRUE(desktop.platform().global_shortcuts().is_registered(*framework::parse_shortcut("Escape")));
  EXPECT_FALSE(state->escape_pressed_once->load());
  desktop.platform().pump();
  // The timer sleeps ten minutes and this test does not advance the clock, so a finished task
  // means the start stopped it.
  EXPECT_TRUE(timer.is_finished()) << "the earlier Escape timer still runs";

  // A second start while recording is refused by the state check.
  auto again = call_command(*app, "start_recording");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error_text(), "Cannot start recording in current state");
}

TEST_F(RecordingStart, EscapeThatCannotBeParsedOrRegisteredLeavesTheRecordingRunning) {
  auto& shortcuts = desktop.platform().global_shortcuts();
  // The reason given here comes back in the log line expected below, which ties that line to this
  // failure.
  shortcuts.fail_parse("Escape", "no such key");
  ASSERT_TRUE(call_command(*app, "start_recording"));
  EXPECT_EQ(wexlor::state::get_recording_state(*app), RecordingState::Recording);
  EXPECT_THAT(desktop.log_text(), HasSubstr("Failed to parse ESC shortcut: no such key"));
  EXPECT_THAT(desktop.log_text(), HasSubstr("Recording will continue without ESC cancellation support"));
}

TEST_F(RecordingStart, TwoStartsAtOnceRecordOnce) {
  // An empty optional means the coroutine has not finished, which keeps a hanging start apart from
  // a refused one.
  std::optional<Result<void>> first;
  std::optional<Result<void>> second;
  // The lambda captures nothing and takes its inputs as parameters, because a coroutine's frame
  // keeps its parameters but not the captures of the lambda that created it.
  auto body = [](framework::App& a, std::optional<Result<void>>* out) -> framework::Task<void> {
    out->emplace(co_await audio::start_recording(a, std::nullopt));
  };
  app->runtime().spawn(body(*app, &first));
  app->runtime().spawn(body(*app, &second));
  desktop.platform().settle();
  ASSERT_TRUE(first && second);
  // Exactly one may succeed. If first is ok and second is not, refused below is second; the test
  // does not fix which one wins.
  EXPECT_NE(first->ok(), second->ok());
  const auto& refused = first->ok() ? *second : *first;
  // The text depends on how far the winner had got: the refusal comes from the recorder or from
  // the state check.
  EXPECT_THAT(refused.error_text(), ::testing::AnyOf("Already recording", "Cannot start recording in current state"));
  // Waits for the winner's stream to run before counting, so the count of one is not taken too
  // early.
  ASSERT_TRUE(desktop.platform().audio_input().wait_for_running_stream());
  EXPECT_EQ(desktop.platform().audio_input().streams_built().size(), 1U);
}

// An audio host that faults when asked for a device: the capture thread ends before its stream
// runs, without a reason of its own.
class FaultingAudioHost final : public framework::AudioInput {
 public:
  // Both ways of finding a device throw, so the fault occurs whichever one the capture thread
  // uses.
  framework::Result<std::vector<std::shared_ptr<framework::AudioDevice>>> devices() override {
    throw std::runtime_error("the host faulted");
  }
  std::shared_ptr<framework::AudioDevice> default_input_device() override {
    throw std::runtime_error("the host faulted");
  }
};

// A start whose capture thread has ended before the start could count it fails as a failed
// initialization, in those words, and leaves the recorder free for the next start.
TEST_F(RecordingStart, ACaptureThreadThatEndsBeforeItsStreamRunsFailsAsAFailedInitialization) {
  FaultingAudioHost faulting;
  // A separate recorder on the faulting host, handed straight to start_recording_internal, leaves
  // the application's own recorder untouched for the last step of the test.
  auto recorder = std::make_shared<wexlor::vocabulary::recorder::RecorderState>(faulting);
  std::optional<Result<void>> result;
  auto body = [](framework::App& a, std::shared_ptr<wexlor::vocabulary::recorder::RecorderState> r,
                 std::optional<Result<void>>* out) -> framework::Task<void> {
    out->emplace(co_await audio::start_recording_internal(a, std::move(r), false));
  };
  app->runtime().spawn(body(*app, recorder, &result));
  desktop.platform().settle();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // One failure is worded differently in each place: this text in the reply, "Microphone
  // initialization failed" in the state event and "Microphone access failed" in the toast.
  EXPECT_EQ(result->error_text(), "Failed to start recording");
  EXPECT_EQ(wexlor::state::get_recording_state(*app), RecordingState::Error);
  std::optional<JsonValue> last_state;
  std::vector<JsonValue> toasts;
  const auto main_window = desktop.platform().window("main");
  ASSERT_TRUE(main_window);
  for (const auto& e : main_window->events) {
    // Overwritten on each match, so only the final state counts; toasts are all kept, so a second
    // one would fail the comparison.
    if (e.event == "recording-state-changed") last_state = e.payload;
    if (e.event == "recording-error") toasts.push_back(e.payload);
  }
  ASSERT_TRUE(last_state);
  EXPECT_EQ(last_state->value("state", std::string()), "error");
  EXPECT_EQ(last_state->value("error", std::string()), "Microphone initialization failed");
  EXPECT_EQ(toasts, std::vector<JsonValue>{JsonValue("Microphone access failed")});
  EXPECT_THAT(desktop.log_text(), HasSubstr("❌ RECORDER_INIT FAILED: Recording failed to start after initialization"));
  EXPECT_EQ(desktop.log_text().find("Recording started successfully"), std::string::npos);
  {
    std::lock_guard lock(recorder->mutex);
    EXPECT_FALSE(recorder->recorder.is_recording());
    // is_recording() being false does not show that the ended capture was dropped. Asking for its
    // audio does: the recorder must answer that there is nothing to stop.
    auto stop = recorder->recorder.stop_and_get_wav();
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error_text(), "Not recording") << "the ended capture was left in the recorder";
  }
  // The application's own recorder, on the working host, records at the next start.
  ASSERT_TRUE(call_command(*app, "start_recording"));
  EXPECT_EQ(wexlor::state::get_recording_state(*app), RecordingState::Recording);
}

TEST_F(RecordingStart, TheRecordingSettingsAreCachedForLessThanFiveMinutes) {
  auto load = [](framework::App& a) -> framework::Task<void> { (void)co_await audio::get_recording_config(a); };
  app->runtime().spawn(load(*app));
  desktop.platform().settle();
  ASSERT_TRUE(state->recording_config_cache->entry);
  const auto loaded = state->recording_config_cache->entry->loaded_at;
  // Tests both sides of the limit. Loaded at T, the entry still serves at T+299 s with loaded_at
  // unchanged, so a hit does not renew it; one second later, at exactly 300 s, it is loaded again.
  framework::Clock::advance(299s);
  app->runtime().spawn(load(*app));
  desktop.platform().pump();
  EXPECT_EQ(state->recording_config_cache->entry->loaded_at, loaded) << "reloaded at 299 s";
  framework::Clock::advance(1s);
  app->runtime().spawn(load(*app));
  desktop.platform().pump();
  EXPECT_GT(state->recording_config_cache->entry->loaded_at, loaded) << "not reloaded at 300 s";
}

TEST(RecordingErrorToast, MapsTheRecordersTextCaseSensitively) {
  // The pairs also fix the order of the checks. "access denied to device" gives the permission
  // text although it names a device, and "device busy" gives "No microphone found" although it
  // says busy. "Device busy" misses the lower-case "device" and so reaches the busy text. "Already
  // recording" matches nothing and gets the general text.
  const std::pair<const char*, const char*> cases[] = {
      {"access denied to device", "Microphone permission denied"},
      {"permission refused", "Microphone permission denied"},
      {"device busy", "No microphone found"},
      {"Device busy", "Microphone busy"},
      {"input not found", "No microphone found"},
      {"already in use", "Microphone busy"},
      {"Already recording", "Recording failed"},
  };
  for (const auto& [error, toast] : cases) EXPECT_EQ(audio::recording_error_toast_text(error), toast) << error;
}

}  // namespace recording_start_test
