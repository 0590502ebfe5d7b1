// The global-shortcut handler and the start-up shortcut registration on a started sim desktop
// (virtual clock): toggle and push-to-talk, the two gaps before a start reaches Starting, the
// double Escape on the virtual clock, and what the stored settings register at start-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "commands/audio.hpp"
#include "commands/auth.hpp"
#include "framework/sim.hpp"
#include "lib/startup_shortcuts.hpp"
#include "services/stt_api.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "support/discard.hpp"
#include "support/log_capture.hpp"
#include "support/sim_app.hpp"
#include "support/stt_server.hpp"

namespace shortcut_test {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using wexlor::state_machine::RecordingState;
using wexlor::testing::discard;

// Presses and releases shortcuts on a simulated desktop and reads the outcome from the recording
// state, the page events, the log and the clipboard. Tests on the fixture's own desktop arm
// failures first, then call start, which writes the settings file before the application comes up,
// then sign_in where a recording must begin. Presses queue work that runs when the platform is
// pumped, so checks follow run(). Time limits are crossed by advancing the virtual clock or by
// feeding samples, while short real sleeps let the audio thread keep up. Start-up tables build a
// fresh desktop for each case.
constexpr char kHotkey[] = "Control+Shift+Space";
// Builds the expected value from modifier bits and a key code, so these expectations do not go
// through the parser.
framework::Shortcut held(unsigned modifiers, const char* key) { return {static_cast<std::uint8_t>(modifiers), key}; }
// What the default "CommandOrControl+Shift+Space" and "Alt+P" are on this platform.
const framework::Shortcut kDefault = held(framework::kModifierControl | framework::kModifierShift, "Space");
const framework::Shortcut kAltP = held(framework::kModifierAlt, "KeyP");

// Dereferences the parse result unchecked, so it is meant for texts known to be valid.
framework::Shortcut shortcut(const char* text) { return *framework::parse_shortcut(text); }

// The application is started by start() and not in SetUp, because some tests have to write
// settings or arm a failing registration before it comes up.
class Shortcuts : public ::testing::Test {
 protected:
  void start(std::optional<std::string> settings = std::nullopt) {
    // The file has to be there before the application starts, since the start-up registration
    // reads it. Without an argument no file is written and the defaults apply.
    if (settings) wexlor::testing::write_file(desktop_.data_dir() / "settings", *settings);
    app_ = wexlor::testing::start_app(desktop_);
    ASSERT_TRUE(app_);
    // Points transcription at the local test server, so a stopped recording gets its reply from
    // there.
    app_->manage(
        std::make_shared<wexlor::services::stt_api::SttBaseUrl>(wexlor::services::stt_api::SttBaseUrl{stt_.url()}));
  }
  // Needs a started application. A fatal assertion in here leaves just this helper, not the test
  // that called it.
  void sign_in() {
    auto task = app_->runtime().spawn(
        discard(wexlor::commands::auth::set_mcp_credentials(*app_, "tok", "user", "acme.wexlor.com", "biz")));
    ASSERT_TRUE(task.wait().ok());
    sim().pump();
  }
  framework::sim::SimPlatform& sim() { return desktop_.platform(); }
  framework::sim::SimGlobalShortcuts& keys() { return sim().global_shortcuts(); }
  wexlor::state::AppState& state() { return *app_->try_state<wexlor::state::AppState>(); }
  RecordingState current() { return wexlor::state::get_recording_state(*app_); }
  // Moves the state machine directly, with no recorder behind it, so a test can stand in a busy
  // state without any audio.
  void set(RecordingState to) { wexlor::state::update_recording_state(*app_, to, std::nullopt); }
  std::string log() { return desktop_.log_text(); }
  // Runs until nothing is left now and the audio thread has had a moment.
  void run() {
    // Work that the audio thread hands over during one sleep is picked up by the next round's
    // pump; a single pump could miss it.
    for (int i = 0; i < 5; ++i) {
      sim().pump();
      std::this_thread::sleep_for(2ms);
    }
  }
  // Feeds half a second of sound: 4800 samples at 48000 per second are 100 ms, sent five times. A
  // 440 Hz tone at half amplitude counts as speech for the recorder. Returns without feeding when
  // no stream comes up.
  void feed_speech() {
    std::vector<float> tone(4800);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5F * std::sin(2.0F * 3.14159F * 440.0F * i / 48000.0F);
    if (!sim().audio_input().wait_for_running_stream()) return;
    for (int i = 0; i < 5; ++i) (void)sim().audio_input().feed(std::span<const float>(tone));
  }
  // Searches the whole log since the start, so counts add up over the rounds of a loop.
  std::size_t count(const std::string& needle) {
    const auto text = log();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Payloads are returned as JSON text, so a string payload comes back with its quotes. A missing
  // window gives an empty list.
  std::vector<std::string> dashboard_events(const std::string& name) {
    std::vector<std::string> out;
    auto record = sim().window("dashboard");
    // The conditional yields a temporary vector in both branches, and the range-for keeps it alive
    // for the whole loop.
    for (const auto& e : record ? record->events : std::vector<framework::sim::PageEvent>{}) {
      if (e.event == name) out.push_back(e.payload.dump());
    }
    return out;
  }

  // Declared first and so destroyed last: the server outlives the desktop and the fixture's hold
  // on the application that sends requests to it.
  wexlor::testing::SttServer stt_;
  wexlor::testing::SimDesktop desktop_;
  std::shared_ptr<framework::App> app_;
};

TEST_F(Shortcuts, TogglePressStartsThePressAfterStopsAndReleasesDoNothing) {
  start();
  sign_in();
  ASSERT_TRUE(keys().press(kHotkey));
  run();
  EXPECT_EQ(current(), RecordingState::Recording);
  // Escape is grabbed for the length of a recording, so that other applications get the key the
  // rest of the time; the last check of this test is the counterpart.
  EXPECT_TRUE(keys().is_registered(shortcut("Escape")));
  ASSERT_TRUE(keys().release(kHotkey));
  run();
  EXPECT_EQ(current(), RecordingState::Recording) << "a release does nothing in toggle mode";
  // Gives the stop something to transcribe; a capture without speech would end as a cancelled one
  // instead.
  feed_speech();
  ASSERT_TRUE(keys().press(kHotkey));
  run();
  EXPECT_THAT(log(), HasSubstr("Toggle: Recording stopped successfully"));
  // Asks merely that the recording is over, because transcription may still be under way at this
  // moment.
  EXPECT_NE(current(), RecordingState::Recording);
  EXPECT_FALSE(keys().is_registered(shortcut("Escape")));
}

TEST_F(Shortcuts, ToggleIgnoresPressesWhileTheDictationIsBusy) {
  start();
  for (auto busy : {RecordingState::Stopping, RecordingState::Transcribing, RecordingState::ExecutingAction}) {
    SCOPED_TRACE(std::string(wexlor::state_machine::log_name(busy)));
    set(RecordingState::Idle);
    // Walks from Idle through the states a real dictation passes and stops at the wanted one. For
    // Transcribing that is Starting, Recording, Stopping, Transcribing.
    for (auto step : {RecordingState::Starting, RecordingState::Recording, RecordingState::Stopping,
                      RecordingState::Transcribing, RecordingState::ExecutingAction}) {
      set(step);
      if (step == busy) break;
    }
    ASSERT_TRUE(keys().press(kHotkey));
    ASSERT_TRUE(keys().release(kHotkey));
    run();
    EXPECT_EQ(current(), busy);
    // The counts cover the log from the start of the test, so zero here also speaks for the
    // earlier rounds.
    EXPECT_EQ(count("Toggle: Starting recording via hotkey") + count("Toggle: Stopping recording via hotkey"), 0U);
  }
}

// A press that the state machine will not let record (the last dictation is still being
// stopped, transcribed or typed, or an action runs) is told to the user at the press, in either
// mode, before they speak into nothing; it starts nothing and changes no state.
struct RefusedPress {
  bool push_to_talk;
  RecordingState busy;
  const char* text;
  bool toast_shown;  // during an action the action's toast is up already and stays
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the parameter in failure
// messages, so it has to stay in the namespace of RefusedPress.
void PrintTo(const RefusedPress& c, std::ostream* out) {
  *out << (c.push_to_talk ? "push-to-talk in " : "toggle in ") << wexlor::state_machine::log_name(c.busy);
}

class RefusedPresses : public Shortcuts, public ::testing::WithParamInterface<RefusedPress> {};

TEST_P(RefusedPresses, AreToldAtThePressAndRecordNothing) {
  const RefusedPress& c = GetParam();
  // Both modes are written out, so the toggle cases do not rest on the default.
  start(c.push_to_talk ? R"({"recording_mode": "push_to_talk"})" : R"({"recording_mode": "toggle"})");
  sign_in();
  for (auto step : {RecordingState::Starting, RecordingState::Recording, RecordingState::Stopping,
                    RecordingState::Transcribing, RecordingState::ExecutingAction}) {
    set(step);
    if (step == c.busy) break;
  }
  ASSERT_TRUE(keys().press(kHotkey));
  run();
  // Exactly one event per press is accepted. The payload is compared as JSON text, hence the dump
  // of the expected string.
  EXPECT_THAT(dashboard_events("recording-refused"), ElementsAre(framework::JsonValue(c.text).dump()));
  // The states were set by hand, so no action has put up a toast of its own. In the action cases a
  // hidden window therefore shows that the refusal did not raise one.
  EXPECT_EQ(sim().window("toast")->visible, c.toast_shown);
  // In push-to-talk a release normally stops a recording; after a refused press it must leave the
  // busy state alone.
  ASSERT_TRUE(keys().release(kHotkey));
  run();
  EXPECT_EQ(current(), c.busy);
  EXPECT_EQ(count("Recording started successfully"), 0U);
  EXPECT_FALSE(sim().audio_input().has_running_stream());
}

constexpr char kDictationBusy[] = "Not recording - still finishing your last dictation";
constexpr char kActionBusy[] = "Not recording - an action is still running";
// Crosses the two modes with the three busy states, six cases in all. The toast flag depends on
// the state and not on the mode.
INSTANTIATE_TEST_SUITE_P(BusyStates, RefusedPresses,
                         ::testing::Values(RefusedPress{false, RecordingState::Stopping, kDictationBusy, true},
                                           RefusedPress{false, RecordingState::Transcribing, kDictationBusy, true},
                                           RefusedPress{false, RecordingState::ExecutingAction, kActionBusy, false},
                                           RefusedPress{true, RecordingState::Stopping, kDictationBusy, true},
                                           RefusedPress{true, RecordingState::Transcribing, kDictationBusy, true},
                                           RefusedPress{true, RecordingState::ExecutingAction, kActionBusy, false}),
                         [](const auto& refused) {
                           // Test names have to be unique and made of plain letters and digits, so
                           // the mode and the state are joined without a separator.
                           return std::string(refused.param.push_to_talk ? "PushToTalk" : "Toggle") +
                                  std::string(wexlor::state_machine::log_name(refused.param.busy));
                         });

TEST_F(Shortcuts, AShortcutStartWithoutCredentialsLeavesTheErrorText) {
  start();
  // The press itself succeeds; the start fails later, in its own task, so the error shows up in
  // the state and the log.
  ASSERT_TRUE(keys().press(kHotkey));
  run();
  EXPECT_EQ(current(), RecordingState::Error);
  EXPECT_THAT(log(), HasSubstr("Toggle: Error starting recording: Invalid credentials to use desktop app"));
}

TEST_F(Shortcuts, ASecondTogglePressBeforeTheStartRanLeavesTheRecordingRunning) {
  start();
  sign_in();
  ASSERT_TRUE(keys().press(kHotkey));
  ASSERT_TRUE(keys().release(kHotkey));
  ASSERT_TRUE(keys().press(kHotkey));  // the handler still reads Idle: a second start task
  run();
  // The second start fails because a recording is already there, and that failure must neither
  // stop the first one nor move the state to Error.
  EXPECT_EQ(current(), RecordingState::Recording);
  EXPECT_THAT(log(), HasSubstr("Toggle: Error starting recording: "));
  EXPECT_EQ(count("Toggle: Recording started successfully"), 1U);
}

TEST_F(Shortcuts, PushToTalkRecordsWhileEitherShortcutIsHeld) {
  start(R"({"recording_mode": "push_to_talk", "use_different_ptt_key": true, "ptt_hotkey": "Alt+P"})");
  sign_in();
  // The recording shortcut keeps working beside the separate key, so both go through the same
  // round in one session.
  for (const char* key : {kHotkey, "Alt+P"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(keys().press(key));
    run();
    EXPECT_EQ(current(), RecordingState::Recording);
    // The flag follows the physical key, not the recording; a start that is still under way
    // consults it to learn whether the key has been let go.
    EXPECT_TRUE(state().ptt_key_held->load());
    feed_speech();
    ASSERT_TRUE(keys().release(key));
    run();
    EXPECT_FALSE(state().ptt_key_held->load());
    EXPECT_NE(current(), RecordingState::Recording);
    // Let the transcription and delivery finish before the next round.
    for (int i = 0; i < 200 && current() != RecordingState::Idle; ++i) {
      // Transcription talks to a server in real time, so the loop gives it up to 200 sleeps of 5
      // ms, about a second, and leaves as soon as the state is Idle.
      sim().settle();
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(current(), RecordingState::Idle);
  }
}

TEST_F(Shortcuts, APushToTalkReleaseBeforeTheStartRanStillStopsTheRecording) {
  start(R"({"recording_mode": "push_to_talk"})");
  sign_in();
  ASSERT_TRUE(keys().press(kHotkey));
  ASSERT_TRUE(keys().release(kHotkey));  // the start task has not run yet: the state is Idle
  EXPECT_EQ(current(), RecordingState::Idle);
  run();
  // The start is carried through first. It then finds the key no longer held and stops the
  // recording itself, since the release came too early to find anything to stop.
  EXPECT_THAT(log(), HasSubstr("PTT: Recording started successfully"));
  EXPECT_THAT(log(), HasSubstr("PTT: Key was released while the recording started, stopping it"));
  EXPECT_NE(current(), RecordingState::Recording);
  EXPECT_FALSE(sim().audio_input().has_running_stream());
}

// When the capture ends by itself the user must not go on talking into nothing, and the tap
// they make to stop must stop. In toggle mode 3 s of silence after speech end the capture: the
// silence toast shows at once, the recording stays until the tap, and the tap transcribes what
// was captured and starts nothing. In push-to-talk the held key bounds the recording and silence
// does not end it.
class SilenceStop : public Shortcuts, public ::testing::WithParamInterface<bool> {};

TEST_P(SilenceStop, EndsAToggleCaptureUntilTheTapAndNeverAPushToTalkOne) {
  const bool push_to_talk = GetParam();
  // Prepares the server's answer before the recording ends; the clipboard check further down looks
  // for this text.
  stt_.script({wexlor::testing::SttServer::transcript("the first sentence")});
  start(push_to_talk ? std::optional<std::string>(R"({"recording_mode":"push_to_talk"})") : std::nullopt);
  sign_in();
  ASSERT_TRUE(keys().press(kHotkey));
  run();
  ASSERT_EQ(current(), RecordingState::Recording);
  // Speech has to come first: the silence rule counts from the end of speech, and a capture with
  // no speech at all ends by another route with another event.
  feed_speech();
  // One block is 100 ms of zeros, so the forty blocks below make 4 s, which is past the 3 s limit.
  const std::vector<float> quiet(4800, 0.0F);
  // 4 s of silence, or until the capture has ended
  for (int i = 0; i < 40 && sim().audio_input().feed(std::span<const float>(quiet)); ++i) {
  }
  // Twenty runs give the audio thread at least 200 ms to report the end of the capture, so the
  // push-to-talk branch does not pass just by looking too early.
  for (int i = 0; i < 20; ++i) run();
  // Holds in both modes: in toggle mode the capture is over, yet the dictation stays in Recording
  // until the user stops it.
  EXPECT_EQ(current(), RecordingState::Recording);
  if (push_to_talk) {
    EXPECT_TRUE(sim().audio_input().has_running_stream()) << "silence ended a recording the key still holds";
    EXPECT_TRUE(dashboard_events("recording-stopped-silence").empty());
    ASSERT_TRUE(keys().release(kHotkey));
  } else {
    EXPECT_TRUE(sim().audio_input().wait_for_no_stream()) << "3 s of silence end the capture";
    EXPECT_EQ(dashboard_events("recording-stopped-silence").size(), 1U) << "the end of the capture is shown at once";
    EXPECT_TRUE(sim().window("toast")->visible);
    // Escape stays grabbed after the capture has ended, because the dictation is still open and
    // can be cancelled.
    EXPECT_TRUE(keys().is_registered(shortcut("Escape")));
    // Lets go of the press that began the recording, which has been held until now, so that the
    // next one is a new press.
    ASSERT_TRUE(keys().release(kHotkey));
    ASSERT_TRUE(keys().press(kHotkey));  // the tap meant as the stop
    ASSERT_TRUE(keys().release(kHotkey));
  }
  run();
  EXPECT_NE(current(), RecordingState::Recording);
  for (int i = 0; i < 400 && current() != RecordingState::Idle; ++i) {
    sim().settle();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(current(), RecordingState::Idle);
  // The text reaches the clipboard in both modes, which shows that the audio from before the
  // silence was kept for the stop.
  EXPECT_EQ(sim().clipboard().content(), "the first sentence") << "the stop transcribes what was captured";
  EXPECT_EQ(count("✅ Recording started successfully"), 1U) << "the stop started a recording";
  EXPECT_FALSE(sim().audio_input().has_running_stream());
  EXPECT_FALSE(keys().is_registered(shortcut("Escape")));
  if (!push_to_talk) {
    EXPECT_THAT(log(), HasSubstr("Recording stopped due to silence"));
    // The fixture collects events from the whole session: one was sent when the capture ended and
    // a second when the tap stopped the dictation.
    EXPECT_EQ(dashboard_events("recording-stopped-silence").size(), 2U) << "at the capture's end and at the stop";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SilenceStop, ::testing::Values(false, true),
                         [](const auto& mode) { return mode.param ? "PushToTalk" : "Toggle"; });

// A capture that ended for lack of speech is told at once and waits for the stop, which ends the
// dictation without sending anything; a cancel afterwards and the next start still work (the
// ended capture once stayed in the recorder's slot, and every later start failed with "Already
// recording").
TEST_F(Shortcuts, ACaptureThatEndedByItselfLeavesRecordingPossible) {
  start();
  sign_in();
  // Goes through the page's command instead of the shortcut, because the shortcut offers no way to
  // ask for the fast timeout.
  auto started = sim().invoke("dashboard", "", "start_recording", {{"fastTimeout", true}});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_EQ(current(), RecordingState::Recording);
  const std::vector<float> quiet(4800, 0.0F);
  for (int i = 0; i < 55; ++i) (void)sim().audio_input().feed(std::span<const float>(quiet));  // 5.5 s
  EXPECT_TRUE(sim().audio_input().wait_for_no_stream());
  for (int i = 0; i < 10; ++i) run();
  // The capture has stopped, but the state waits in Recording for the user's stop, as with the
  // silence rule.
  EXPECT_EQ(current(), RecordingState::Recording);
  EXPECT_EQ(dashboard_events("recording-no-speech").size(), 1U);
  auto stopped = sim().invoke("dashboard", "", "stop_recording");
  EXPECT_TRUE(stopped.ok) << stopped.error;
  EXPECT_EQ(current(), RecordingState::Idle);
  EXPECT_EQ(dashboard_events("recording-no-speech").size(), 2U) << "at the capture's end and at the stop";
  EXPECT_THAT(log(), HasSubstr("Recording cancelled: no speech detected within timeout"));
  // The state is Idle by now; a cancel with nothing to cancel still has to succeed.
  auto cancelled = sim().invoke("dashboard", "", "cancel_recording");
  EXPECT_TRUE(cancelled.ok) << cancelled.error;
  // This second start is what shows that the recorder's slot was emptied by the stop or the
  // cancel.
  auto again = sim().invoke("dashboard", "", "start_recording");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(current(), RecordingState::Recording);
  EXPECT_TRUE(sim().audio_input().has_running_stream());
  // Ends the recording just started, so the fixture is not torn down with a running stream.
  EXPECT_TRUE(sim().invoke("dashboard", "", "cancel_recording").ok);
  run();
}

TEST_F(Shortcuts, DoubleEscapeCancelsWithinThreeSecondsOnly) {
  start();
  sign_in();
  struct Case {
    std::chrono::milliseconds gap;
    bool cancels;
  };
  // The two gaps lie 100 ms on either side of the 3000 ms limit. The first case ends in Idle, so
  // the second begins a new recording through the check below.
  for (const Case c : {Case{2900ms, true}, Case{3100ms, false}}) {
    SCOPED_TRACE(c.gap.count());
    if (current() != RecordingState::Recording) {
      ASSERT_TRUE(keys().press(kHotkey));
      ASSERT_TRUE(keys().release(kHotkey));
      run();
    }
    ASSERT_EQ(current(), RecordingState::Recording);
    // Events add up over both cases, so the checks compare with the number seen before this case's
    // first press.
    const auto hints = dashboard_events("esc-first-press").size();
    ASSERT_TRUE(keys().press("Escape"));
    ASSERT_TRUE(keys().release("Escape"));
    run();
    EXPECT_EQ(dashboard_events("esc-first-press").size(), hints + 1);
    EXPECT_TRUE(state().escape_pressed_once->load());
    // Moves the virtual clock, so the gap passes without real waiting. The run() before it has
    // already handled the first press, which fixes the time the gap is measured from.
    sim().advance(c.gap);
    ASSERT_TRUE(keys().press("Escape"));
    ASSERT_TRUE(keys().release("Escape"));
    run();
    if (c.cancels) {
      EXPECT_EQ(current(), RecordingState::Idle);
      EXPECT_FALSE(keys().is_registered(shortcut("Escape")));
    } else {
      EXPECT_EQ(current(), RecordingState::Recording);
      // A press that comes too late is not lost: it counts as a first press and shows the hint
      // again, so this case adds two hints instead of one.
      EXPECT_EQ(dashboard_events("esc-first-press").size(), hints + 2) << "a new first press";
      EXPECT_THAT(dashboard_events("esc-first-press").back(), "\"Press ESC again to cancel\"");
    }
  }
}

TEST_F(Shortcuts, EscapeWithTheHeldModifiersCancelsAPushToTalkRecording) {
  start(R"({"recording_mode":"push_to_talk"})");
  sign_in();
  ASSERT_TRUE(keys().press(kHotkey));  // held from here on
  run();
  ASSERT_EQ(current(), RecordingState::Recording);
  // With the shortcut held, Escape arrives with its Control and Shift.
  for (const char* escape : {"Control+Shift+Escape", "Shift+Escape"}) {
    // Both forms have to be grabbed, as the user may let go of Control before reaching for Escape.
    EXPECT_TRUE(keys().is_registered(shortcut(escape))) << escape;
  }
  // No time is advanced between the two presses, so they fall inside the three seconds.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(keys().press("Control+Shift+Escape"));
    ASSERT_TRUE(keys().release("Control+Shift+Escape"));
    run();
  }
  EXPECT_EQ(current(), RecordingState::Idle);
  EXPECT_FALSE(sim().audio_input().has_running_stream());
  // Compares the whole set: the recording shortcut is still held down and must keep its grab while
  // the Escape forms go.
  EXPECT_THAT(keys().registered(), ::testing::ElementsAre(shortcut(kHotkey))) << "every Escape grab released";
  // The release of the held shortcut afterwards finds nothing to stop and starts nothing.
  ASSERT_TRUE(keys().release(kHotkey));
  run();
  EXPECT_EQ(current(), RecordingState::Idle);
}

// ---- start-up registration ----

TEST_F(Shortcuts, StartUpRegistersWhatTheSettingsSay) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;
    wexlor::state::RecordingMode mode;
    std::vector<framework::Shortcut> registered;
    std::optional<framework::Shortcut> ptt;
    const char* logged;
  };
  using M = wexlor::state::RecordingMode;
  // The string "true" is not a boolean, so that case behaves as if no separate key were asked for,
  // although "Alt+P" is stored. A shortcut that does not parse is replaced by the default. In the
  // registered lists the recording shortcut comes first and the push-to-talk key second.
  const std::vector<Case> cases = {
      {"no settings file", std::nullopt, M::Toggle, {kDefault}, std::nullopt, "🎹 No hotkey configured, using default"},
      {"push-to-talk on the recording shortcut",
       R"({"recording_mode":"push_to_talk","use_different_ptt_key":false})",
       M::PushToTalk,
       {kDefault},
       std::nullopt,
       "Recording mode set to: PushToTalk"},
      {"a separate key given as the string true",
       R"({"recording_mode":"push_to_talk","use_different_ptt_key":"true","ptt_hotkey":"Alt+P"})",
       M::PushToTalk,
       {kDefault},
       std::nullopt,
       "Recording mode set to: PushToTalk"},
      {"a separate push-to-talk key",
       R"({"hotkey":"Alt+Shift+R","recording_mode":"push_to_talk","use_different_ptt_key":true,"ptt_hotkey":"Alt+P"})",
       M::PushToTalk,
       {held(framework::kModifierShift | framework::kModifierAlt, "KeyR"), kAltP},
       kAltP,
       "✅ Successfully registered PTT hotkey: Alt+P"},
      {"a stored shortcut that does not parse",
       R"({"hotkey":"Ctrl+Shift+NoSuchKey"})",
       M::Toggle,
       {kDefault},
       std::nullopt,
       "Invalid hotkey format 'CommandOrControl+Shift+NoSuchKey', using default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registration happens once per start, so each case needs a desktop and an application of its
    // own; the fixture's are left unstarted.
    wexlor::testing::SimDesktop desktop;
    if (c.settings) wexlor::testing::write_file(desktop.data_dir() / "settings", *c.settings);
    auto app = wexlor::testing::start_app(desktop);
    ASSERT_TRUE(app);
    auto& state = *app->try_state<wexlor::state::AppState>();
    EXPECT_EQ(state.recording_mode->get(), c.mode);
    EXPECT_EQ(desktop.platform().global_shortcuts().registered(), c.registered);
    // Relies on the table's order: the first entry is the recording shortcut.
    EXPECT_EQ(state.recording_shortcut->get(), std::optional<framework::Shortcut>(c.registered[0]));
    EXPECT_EQ(state.ptt_shortcut->get(), c.ptt);
    EXPECT_THAT(desktop.log_text(), HasSubstr(c.logged));
  }
}

TEST_F(Shortcuts, AShortcutThatIsTakenIsAnnouncedAndKept) {
  // Armed before start(), because the registration under test happens during the start.
  desktop_.platform().global_shortcuts().fail_registration("HotKey already registered: Control+Shift+Space");
  start(R"({"hotkey":"Ctrl+Shift+Space"})");
  auto events = dashboard_events("hotkey-registration-failed");
  ASSERT_EQ(events.size(), 1U) << "sent while the setup step runs: the sim page receives it";
  // The payload carries the user's spelling of the shortcut as stored, not the normalised form, so
  // the page can show what was typed.
  EXPECT_EQ(events[0],
            R"({"error":"HotKey already registered: Control+Shift+Space","hotkey":"Ctrl+Shift+Space",)"
            R"("suggestion":"Please choose a different hotkey in settings or close conflicting applications"})");
  // The shortcut is recorded as the user's choice although the platform refused it, so the state
  // alone does not prove a registration.
  EXPECT_EQ(state().recording_shortcut->get(), std::optional<framework::Shortcut>(kDefault));
  EXPECT_THAT(log(), HasSubstr("❌ Failed to register global hotkey 'Ctrl+Shift+Space': HotKey already registered"));
}

TEST_F(Shortcuts, APanicInsideTheRegistrationIsCaughtAndAnnounced) {
  struct Case {
    const char* name;
    // An empty optional makes the sim panic without a message, and the application then has to
    // supply its own text.
    std::optional<std::string> payload;
    const char* message;
  };
  const Case cases[] = {
      {"a panic with a message", std::string("grab table corrupted"), "grab table corrupted"},
      {"a panic without one", std::nullopt, "Unknown panic during hotkey registration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wexlor::testing::SimDesktop desktop;
    wexlor::testing::write_file(desktop.data_dir() / "settings", R"({"hotkey":"Alt+Shift+R"})");
    desktop.platform().global_shortcuts().panic_on_registration(c.payload);
    auto app = wexlor::testing::start_app(desktop);
    ASSERT_TRUE(app);
    // No exit status means the panic did not end the application.
    EXPECT_FALSE(desktop.platform().exit_status().has_value()) << "the start goes on";
    const std::string log = desktop.log_text();
    EXPECT_THAT(log, HasSubstr(std::string("][wexlor_app_lib][ERROR] 💥 PANIC during hotkey registration: ") +
                               c.message + "\n"));
    EXPECT_THAT(log, HasSubstr("][wexlor_app_lib][WARN] ⚠️  Continuing without global hotkey due to panic\n"));
    if (c.payload) {  // the panic hook saw it first
      // The comparison also fails when the hook's line is missing, because find then returns npos,
      // the largest possible position.
      EXPECT_LT(log.find("💥 CRITICAL PANIC at unknown location: grab table corrupted"),
                log.find("💥 PANIC during hotkey registration"));
    }
    // A panic takes a path of its own: neither the line for an ordinary refusal nor the one for
    // success may appear.
    EXPECT_THAT(log, Not(HasSubstr("Failed to register global hotkey")));
    EXPECT_THAT(log, Not(HasSubstr("Successfully registered global hotkey")));

    std::vector<std::string> sent;
    const auto dashboard = desktop.platform().window("dashboard");
    ASSERT_TRUE(dashboard);
    for (const auto& e : dashboard->events) {
      if (e.event == "hotkey-registration-failed") sent.push_back(e.payload.dump());
    }
    // One event is expected, with the panic's message behind "Critical error: " and a suggestion
    // different from the one for a shortcut that is taken.
    EXPECT_THAT(sent, ElementsAre(std::string(R"({"error":"Critical error: )") + c.message +
                                  R"(","hotkey":"Alt+Shift+R","suggestion":"The hotkey system encountered an )"
                                  R"(error. Please restart the app or try a different hotkey."})"));
    auto& state = *app->try_state<wexlor::state::AppState>();
    EXPECT_EQ(state.recording_shortcut->get(),
              std::optional<framework::Shortcut>(held(framework::kModifierShift | framework::kModifierAlt, "KeyR")));
    // Nothing is registered, yet the state above still names the configured shortcut, as after an
    // ordinary refusal.
    EXPECT_THAT(desktop.platform().global_shortcuts().registered(), ::testing::IsEmpty());
  }
}

TEST_F(Shortcuts, ASeparatePushToTalkKeyThatFailsFallsBackToTheRecordingShortcut) {
  struct Case {
    const char* name;
    const char* ptt_hotkey;
    std::optional<std::string> refused;  // the sim refuses Alt+P with this text
    std::vector<const char*> logged;
  };
  // Three ways to lose the separate key. An unparsable text is dropped with a warning. A refused
  // one is logged as an error followed by the fallback notice. Repeating the recording shortcut
  // collides with the application's own grab, since that one is registered first, and ends like a
  // refusal.
  const Case cases[] = {
      {"a key that does not parse",
       "Alt+NoSuchKey",
       std::nullopt,
       {"][wexlor_app_lib][INFO] 🎤 Registering separate PTT hotkey: Alt+NoSuchKey\n",
        "][wexlor_app_lib][WARN] Invalid PTT hotkey format: Alt+NoSuchKey\n"}},
      {"a key another application holds",
       "Alt+P",
       std::string("grab refused by the display"),
       {"][wexlor_app_lib][INFO] 🎤 Registering separate PTT hotkey: Alt+P\n",
        "][wexlor_app_lib][ERROR] ❌ Failed to register PTT hotkey 'Alt+P': grab refused by the display\n",
        "][wexlor_app_lib][WARN] ⚠️  PTT will use primary hotkey instead\n"}},
      {"the recording shortcut again",
       "Ctrl+Shift+Space",
       std::nullopt,
       {"][wexlor_app_lib][ERROR] ❌ Failed to register PTT hotkey 'Ctrl+Shift+Space': shortcut "
        "Control+Shift+Space is already registered\n",
        "][wexlor_app_lib][WARN] ⚠️  PTT will use primary hotkey instead\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wexlor::testing::SimDesktop desktop;
    wexlor::testing::write_file(
        desktop.data_dir() / "settings",
        std::string(R"({"recording_mode":"push_to_talk","use_different_ptt_key":true,"ptt_hotkey":")") + c.ptt_hotkey +
            R"("})");
    // Limited to Alt+P, so the recording shortcut can still register and serve as the fallback.
    if (c.refused) desktop.platform().global_shortcuts().fail_registration(c.refused, kAltP);
    auto app = wexlor::testing::start_app(desktop);
    ASSERT_TRUE(app);
    const std::string log = desktop.log_text();
    for (const char* line : c.logged) EXPECT_THAT(log, HasSubstr(line));
    EXPECT_THAT(log, Not(HasSubstr("Successfully registered PTT hotkey")));
    auto& state = *app->try_state<wexlor::state::AppState>();
    EXPECT_EQ(state.recording_mode->get(), wexlor::state::RecordingMode::PushToTalk);
    // The fallback consists of leaving this empty while the mode stays PushToTalk: the recording
    // shortcut then serves as the key to hold.
    EXPECT_EQ(state.ptt_shortcut->get(), std::nullopt);
    EXPECT_EQ(state.recording_shortcut->get(), std::optional<framework::Shortcut>(kDefault));
    EXPECT_EQ(desktop.platform().global_shortcuts().registered(), std::vector<framework::Shortcut>{kDefault});
  }
}

TEST_F(Shortcuts, AFailedRecordingShortcutStillLeavesTheSeparatePushToTalkKey) {
  // Refuses the default shortcut alone, so the push-to-talk key gets its own attempt.
  desktop_.platform().global_shortcuts().fail_registration("grab refused by the display", kDefault);
  start(R"({"recording_mode":"push_to_talk","use_different_ptt_key":true,"ptt_hotkey":"Alt+P"})");
  EXPECT_THAT(log(), HasSubstr("❌ Failed to register global hotkey 'CommandOrControl+Shift+Space': grab refused by "
                               "the display\n"));
  EXPECT_THAT(log(), HasSubstr("✅ Successfully registered PTT hotkey: Alt+P\n"));
  EXPECT_EQ(state().ptt_shortcut->get(), std::optional<framework::Shortcut>(kAltP));
  // The two registrations are independent: a refusal of the first does not skip the second, and
  // the user can still record with Alt+P.
  EXPECT_EQ(sim().global_shortcuts().registered(), std::vector<framework::Shortcut>{kAltP});
}

// Without a per-user data folder the store cannot be opened; the whole start needs that folder for
// its log, so the registration runs on a bare application holding only the state it writes.
TEST(StartUpShortcutsWithoutASettingsStore, TakeTheDefaultsAndSaySo) {
  // Captures all levels, because most of the lines expected below are informational.
  wexlor::testing::LogCapture logs(wexlor::testing::LogCapture::all_levels());
  framework::sim::Options options;
  options.fail_paths = "no home folder";
  wexlor::testing::SimDesktop desktop(std::move(options));
  auto app = wexlor::testing::run_app(desktop.platform());
  ASSERT_TRUE(app);
  auto app_state = wexlor::state::AppState::create();
  // The state has to be managed before the registration runs, since that is where the mode and the
  // shortcut are written.
  ASSERT_TRUE(app->manage(app_state));

  // Called directly, with no application start around it, so the captured lines and the state
  // below come from this step.
  wexlor::lib::register_startup_shortcuts(*app);

  using L = framework::log::Level;
  using wexlor::testing::LogCapture;
  const std::string app_target = "wexlor_app_lib";
  const std::string logger_target = "wexlor_app_lib::utils::logger";
  // Other lines may appear between these and their order is not checked. The failure is logged
  // under the logger's own target, the remaining steps under the application's.
  EXPECT_THAT(logs.lines(),
              ::testing::IsSupersetOf(std::vector<::testing::Matcher<std::string>>{
                  LogCapture::failure_line(logger_target, L::Error,
                                           "❌ SETTINGS_LOAD FAILED: Failed to load settings store: no home folder"),
                  LogCapture::line(app_target, L::Info, "🎯 Loading hotkey: CommandOrControl+Shift+Space"),
                  LogCapture::line(app_target, L::Info, "Using default recording mode settings"),
                  LogCapture::line(app_target, L::Info, "Recording mode set to: Toggle"),
                  LogCapture::line(app_target, L::Info,
                                   "✅ Successfully registered global hotkey: CommandOrControl+Shift+Space"),
              }));
  // Looks for a single line with all three texts, so the warning has to name the default shortcut
  // that is used instead.
  EXPECT_THAT(logs.lines(), ::testing::Contains(AllOf(HasSubstr("Settings load failed"), HasSubstr("settings"),
                                                      HasSubstr("CommandOrControl+Shift+Space"))));
  // That message belongs to settings that were read and hold no shortcut; a store that could not
  // be opened must not be reported that way.
  EXPECT_THAT(logs.lines(), Not(::testing::Contains(HasSubstr("No hotkey configured"))));
  EXPECT_EQ(app_state->recording_mode->get(), wexlor::state::RecordingMode::Toggle);
  EXPECT_EQ(app_state->recording_shortcut->get(), std::optional<framework::Shortcut>(kDefault));
  EXPECT_EQ(desktop.platform().global_shortcuts().registered(), std::vector<framework::Shortcut>{kDefault});
}

}  // namespace shortcut_test
