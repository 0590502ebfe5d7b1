// What a recording holds (the capture, the pill, the Escape grab) against every way it can end,
// on the sim desktop in its threaded mode (a worker pool, a main loop of its own, real time). The
// races are made deterministic by holding what the start waits for: the recorder's mutex (the
// start waits there before it opens the capture) or the main thread (where the pill and Escape
// are taken). Each test then checks what is left: the state, the stream, the pill, Escape, and
// that the next recording still works.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/audio.hpp"
#include "commands/text.hpp"
#include "framework/app.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/sim.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "state_machine.hpp"
#include "support/discard.hpp"
#include "support/sim_app.hpp"
#include "vocabulary/auth.hpp"
#include "vocabulary/recorder.hpp"

namespace recording_lifecycle_test {

using namespace std::chrono_literals;
using wexlor::state_machine::RecordingState;
using wexlor::testing::discard;
using wexlor::testing::threaded_options;
namespace audio = wexlor::commands::audio;

constexpr char kHotkey[] = "Control+Shift+Space";

class RecordingLifecycle : public ::testing::Test {
 protected:
  void start(const std::string& settings) {
    wexlor::testing::write_file(desktop_.data_dir() / "settings", settings);
    app_ = wexlor::testing::start_app(desktop_);
    ASSERT_TRUE(app_);
    ASSERT_TRUE(sim().wait_until([&] { return alive("pill") && alive("dashboard") && alive("toast"); }));
    app_->try_state<wexlor::vocabulary::auth::AuthState>()->set_tokens({"token", "user", "acme", std::nullopt});
    recorder_ = app_->try_state<wexlor::vocabulary::recorder::RecorderState>();
  }
  void TearDown() override {
    sim().shutdown();
    recorder_.reset();
    app_.reset();
  }

  framework::sim::SimPlatform& sim() { return desktop_.platform(); }
  framework::App& app() { return *app_; }
  RecordingState current() { return wexlor::state::get_recording_state(app()); }
  bool alive(const std::string& label) {
    auto record = sim().window(label);
    return record && record->alive;
  }
  bool pill_visible() {
    sim().pump();
    auto record = sim().window("pill");
    return record && record->visible;
  }
  // Any Escape grab at all, with or without modifiers.
  bool escape_grabbed() {
    return sim().on_main([&] {
      for (const auto& held : sim().global_shortcuts().registered()) {
        if (held.key == "Escape") return true;
      }
      return false;
    });
  }
  bool press(const char* text) {
    return sim().on_main([&] { return sim().global_shortcuts().press(text); });
  }
  bool release(const char* text) {
    return sim().on_main([&] { return sim().global_shortcuts().release(text); });
  }
  bool session_closed() {
    std::lock_guard lock(recorder_->session_mutex);
    return !recorder_->session_open;
  }
  // Nothing of a recording is left, and nothing comes back a moment later.
  void expect_nothing_held(const std::string& what) {
    ASSERT_TRUE(sim().wait_until(
        [&] { return current() == RecordingState::Idle && !sim().audio_input().has_running_stream(); }, 10s))
        << what << ": " << wexlor::state_machine::log_name(current());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(current(), RecordingState::Idle) << what;
    EXPECT_FALSE(sim().audio_input().has_running_stream()) << what << ": the microphone is still open";
    EXPECT_FALSE(escape_grabbed()) << what << ": Escape is still taken from every other application";
    EXPECT_FALSE(pill_visible()) << what << ": the pill still shows a recording";
    std::lock_guard lock(recorder_->mutex);
    EXPECT_FALSE(recorder_->recorder.is_recording()) << what;
  }
  // A push-to-talk dictation still records from start to end.
  void expect_next_recording_works(const std::string& what) {
    ASSERT_TRUE(press(kHotkey)) << what;
    ASSERT_TRUE(sim().wait_until([&] { return current() == RecordingState::Recording; }, 10s)) << what;
    EXPECT_TRUE(sim().audio_input().has_running_stream()) << what;
    EXPECT_TRUE(sim().wait_until([&] { return escape_grabbed(); }, 10s)) << what;
    ASSERT_TRUE(release(kHotkey)) << what;
    EXPECT_TRUE(sim().wait_until([&] { return current() != RecordingState::Recording; }, 10s)) << what;
    EXPECT_TRUE(sim().wait_until([&] { return !sim().audio_input().has_running_stream(); }, 10s)) << what;
  }

  wexlor::testing::SimDesktop desktop_{threaded_options()};
  std::shared_ptr<framework::App> app_;
  std::shared_ptr<wexlor::vocabulary::recorder::RecorderState> recorder_;
};

// A stop, a push-to-talk release, a cancel or a microphone change that comes while the start
// waits before opening the capture: the start must not open it afterwards (once it did, with the
// state Idle, the pill up, Escape grabbed, and the audio uploaded at the next cycle).
TEST_F(RecordingLifecycle, AnEndThatOvertakesTheStartLeavesNothingHeld) {
  start(R"({"recording_mode":"push_to_talk"})");
  struct Case {
    const char* what;
    std::function<void()> end;
  };
  const std::vector<Case> cases{
      {"stop_recording", [&] { (void)sim().invoke("dashboard", "", "stop_recording"); }},
      {"push-to-talk release", [&] { ASSERT_TRUE(release(kHotkey)); }},
      {"cancel_recording", [&] { (void)sim().invoke("dashboard", "", "cancel_recording"); }},
      {"set_audio_device",
       [&] {
         (void)sim().invoke("dashboard", "", "set_audio_device", {{"deviceName", nullptr}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto overtaken = desktop_.log_text().size();
    std::unique_lock hold(recorder_->mutex);  // the start waits here, before the capture
    ASSERT_TRUE(press(kHotkey));
    ASSERT_TRUE(sim().wait_until([&] { return current() == RecordingState::Starting; }, 10s));
    // An end that sees Starting must find the recording to close (a release once found none yet,
    // and the start went on to record with the key up); the wait below counts on it too.
    ASSERT_FALSE(session_closed()) << "Starting without an open recording";
    std::thread ender(c.end);
    ASSERT_TRUE(sim().wait_until([&] { return session_closed(); }, 10s));
    hold.unlock();
    ender.join();
    if (std::string_view(c.what) != "push-to-talk release") {
      ASSERT_TRUE(release(kHotkey));
    }
    ASSERT_TRUE(sim().wait_until(
        [&] { return desktop_.log_text().find("Recording ended before it started", overtaken) != std::string::npos; },
        10s))
        << "the start did not notice its recording had ended: " << desktop_.log_text().substr(overtaken);
    expect_nothing_held(c.what);
    expect_next_recording_works(c.what);
    ASSERT_TRUE(sim().wait_until([&] { return current() == RecordingState::Idle; }, 20s));
  }
}

// A cancel that has released everything before the start reaches the main thread to show the pill
// and take Escape: the start takes neither afterwards (Escape once stayed grabbed while idle).
TEST_F(RecordingLifecycle, ACancelThatFinishesBeforeThePillAndEscapeKeepsBothAway) {
  start(R"({"recording_mode":"toggle"})");
  std::atomic<bool> main_held{false};
  std::atomic<bool> go{false};
  std::thread blocker([&] {
    sim().on_main([&] {
      main_held = true;
      while (!go) std::this_thread::sleep_for(1ms);
    });
  });
  ASSERT_TRUE(sim().wait_until([&] { return main_held.load(); }, 10s));
  auto started = app().runtime().spawn(discard(audio::start_recording_internal(app(), recorder_, false)));
  ASSERT_TRUE(sim().wait_until([&] { return current() == RecordingState::Recording; }, 10s));
  auto cancelled = app().runtime().spawn(discard(audio::cancel_recording_body(app_)));
  ASSERT_TRUE(sim().wait_until([&] { return session_closed() && !sim().audio_input().has_running_stream(); }, 10s));
  // The cancel's next step after this line is its release, queued on the blocked main thread
  // without a wait in between; the moment after lets it get there.
  ASSERT_TRUE(
      sim().wait_until([&] { return desktop_.log_text().find("Recorder stopped: ") != std::string::npos; }, 10s));
  std::this_thread::sleep_for(100ms);
  go = true;
  blocker.join();
  ASSERT_TRUE(started.wait().ok());
  ASSERT_TRUE(cancelled.wait().ok());
  expect_nothing_held("cancel before the pill and Escape");
}

// The microphone changing during a recording ends all of it, not only the capture.
TEST_F(RecordingLifecycle, AMicrophoneChangeDuringARecordingReleasesEscapeAndThePill) {
  start(R"({"recording_mode":"push_to_talk"})");
  ASSERT_TRUE(press(kHotkey));
  ASSERT_TRUE(sim().wait_until([&] { return current() == RecordingState::Recording && pill_visible(); }, 10s));
  ASSERT_TRUE(sim().wait_until([&] { return escape_grabbed(); }, 10s));
  auto changed = sim().invoke("dashboard", "", "set_audio_device", {{"deviceName", nullptr}});
  ASSERT_TRUE(changed.answered && changed.ok) << changed.error;
  ASSERT_TRUE(release(kHotkey));
  expect_nothing_held("set_audio_device");
  expect_next_recording_works("after the change");
}

// A 10 ms push-to-talk tap, again and again: each ends idle with nothing held, and the next
// press records (a tap once left Recording with no recorder behind).
TEST_F(RecordingLifecycle, ShortTapsEndIdleAndTheNextPressRecords) {
  start(R"({"recording_mode":"push_to_talk"})");
  for (int tap = 0; tap < 10; ++tap) {
    SCOPED_TRACE(tap);
    ASSERT_TRUE(press(kHotkey));
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(release(kHotkey));
    expect_nothing_held("tap " + std::to_string(tap));
  }
  expect_next_recording_works("after the taps");
}

// Without a microphone the start fails at once with the reason: no pill, no "started".
TEST_F(RecordingLifecycle, AStartWithoutAMicrophoneFailsAtOnceAndShowsNoPill) {
  start(R"({"recording_mode":"toggle"})");
  sim().audio_input().set_devices({}, std::nullopt);
  auto answer = sim().invoke("dashboard", "", "start_recording");
  ASSERT_TRUE(answer.answered);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "No input device available");
  EXPECT_EQ(current(), RecordingState::Error);
  EXPECT_FALSE(pill_visible());
  EXPECT_FALSE(escape_grabbed());
  sim().pump();
  bool toast = false;
  const auto dashboard = sim().window("dashboard");
  ASSERT_TRUE(dashboard);
  for (const auto& e : dashboard->events) {
    EXPECT_NE(e.event, "recording-started");
    if (e.event == "recording-error") {
      toast = true;
      EXPECT_EQ(e.payload, framework::JsonValue("No microphone found"));
    }
  }
  EXPECT_TRUE(toast);
  EXPECT_EQ(desktop_.log_text().find("Recording started successfully"), std::string::npos);
}

// A plain copy made while an insertion waits for held keys lands after that insertion's text: the
// copy a delivery makes after giving up on a busy insertion is what the clipboard keeps, as its
// toast says.
TEST_F(RecordingLifecycle, ACopyMadeWhileAnInsertionRunsLandsAfterIt) {
  start(R"({"recording_mode":"toggle"})");
  sim().permissions().set_granted(framework::sim::SimPermissions::Grant::Accessibility, true);
  sim().keyboard().hold_keys();
  auto inserting = app().runtime().spawn(discard(wexlor::commands::text::insert_text(app(), "the running one")));
  ASSERT_TRUE(sim().wait_until([&] { return sim().keyboard().held_queries() > 0; }, 10s));
  std::atomic<bool> copied{false};
  std::thread copier([&] {
    (void)wexlor::commands::text::copy_to_clipboard(app(), "the copy");
    copied = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(copied.load()) << "the copy ran while the insertion could still write its own text";
  sim().keyboard().release_keys();
  copier.join();
  ASSERT_TRUE(inserting.wait().ok());
  EXPECT_EQ(sim().clipboard().content(), "the copy");
  EXPECT_FALSE(sim().keyboard().events().empty()) << "the running insertion pasted";
}

}  // namespace recording_lifecycle_test
