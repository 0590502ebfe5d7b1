// Stopping, cancelling and transcribing a dictation on a started sim desktop (virtual clock),
// with a loopback speech-to-text server: the outcomes of a stop with their toasts, the cancel walk
// from every state, a cancel that meets a stop, the newest transcription aborting an older one,
// the failed stop's exit, and the transcription's failures, empty answers and delayed reset.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/audio.hpp"
#include "framework/sim.hpp"
#include "services/stt_api.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "state_machine.hpp"
#include "support/discard.hpp"
#include "support/sim_app.hpp"
#include "support/stt_server.hpp"
#include "support/tone.hpp"
#include "vocabulary/recorder.hpp"

namespace dictation_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using wexlor::state_machine::RecordingState;
using wexlor::testing::discard;
using wexlor::testing::SttServer;
using wexlor::testing::tone_100ms;

namespace audio = wexlor::commands::audio;

// Drives whole dictations and checks the broadcast states, toasts, uploads and clipboard they
// leave. The Dictation fixture starts the app and points its uploads at the loopback server;
// begin_recording() or enter_stopping() then brings it to a starting point, and a test calls a
// command or spawns the coroutine itself. Both helpers end with mark(), so events() and states()
// report just what follows. Timers run on virtual time while server answers arrive in real time,
// and run_until() bridges the two. mp3_of() makes a body of an exact length that starts with
// "ID3", so the size must be at least 3.
std::vector<std::uint8_t> mp3_of(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0x55);
  bytes[0] = 'I';
  bytes[1] = 'D';
  bytes[2] = '3';
  return bytes;
}

class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = wexlor::testing::start_app(desktop_);
    ASSERT_TRUE(app_);
    // Managed state holds the service address, so a test can redirect later uploads by changing
    // its value, as the tests with an unreachable service do.
    app_->manage(
        std::make_shared<wexlor::services::stt_api::SttBaseUrl>(wexlor::services::stt_api::SttBaseUrl{stt_.url()}));
  }

  framework::sim::SimPlatform& sim() { return desktop_.platform(); }
  framework::App& app() { return *app_; }
  // The looked-up pointer is dereferenced unchecked: the started app has to manage an AppState
  // already.
  wexlor::state::AppState& state() { return *app_->try_state<wexlor::state::AppState>(); }
  RecordingState current() { return wexlor::state::get_recording_state(app()); }
  // Goes through the same transition table as the product, so a refused step leaves the state as
  // it was. Helpers therefore walk through each state in between instead of jumping.
  void set(RecordingState to, std::optional<std::string> error = std::nullopt) {
    wexlor::state::update_recording_state(app(), to, std::move(error));
  }
  // False for a hidden window and also for a label that has no window.
  bool visible(const std::string& label) {
    auto record = sim().window(label);
    return record && record->visible;
  }

  // A recording as a successful start leaves it: the recorder capturing, the state Recording, the
  // pill shown and Escape registered.
  void begin_recording(int tenths_of_tone = 10) {
    // A failed ASSERT in this helper returns from the helper only; the test that called it runs
    // on.
    auto recorder = app().try_state<wexlor::vocabulary::recorder::RecorderState>();
    {
      // The inner scope releases the mutex right after the start, since the stop and cancel under
      // test take the recorder's lock too.
      std::lock_guard lock(recorder->mutex);
      ASSERT_TRUE(recorder->recorder.start_recording(std::nullopt, false).ok());
    }
    // The stream has to be running before samples are fed, as each feed below must be accepted.
    ASSERT_TRUE(sim().audio_input().wait_for_running_stream());
    set(RecordingState::Starting);
    set(RecordingState::Recording);
    ASSERT_TRUE(app().get_window("pill")->show().ok());
    ASSERT_TRUE(sim().global_shortcuts().register_shortcut(*framework::parse_shortcut("Escape")).ok());
    const auto tone = tone_100ms();
    // Each round feeds 100 ms, so the default of 10 gives one second of tone and 0 leaves a
    // running recording without a single sample.
    for (int i = 0; i < tenths_of_tone; ++i) ASSERT_TRUE(sim().audio_input().feed(std::span<const float>(tone)));
    // Pumping before mark() delivers the broadcasts of this preparation first, which keeps them
    // out of what the test reads.
    sim().pump();
    mark();
  }

  // Where a stop leaves a dictation that goes on to transcription.
  void enter_stopping() {
    set(RecordingState::Idle);
    // Idle to Stopping is refused by the table, so the walk takes each step on the way.
    for (auto step : {RecordingState::Starting, RecordingState::Recording, RecordingState::Stopping}) set(step);
    sim().pump();
    mark();
  }

  bool escape_registered() { return sim().global_shortcuts().is_registered(*framework::parse_shortcut("Escape")); }

  framework::sim::InvokeAnswer call(const std::string& command) { return sim().invoke("dashboard", "", command); }

  // Where the page events of interest start.
  void mark() {
    auto record = sim().window("dashboard");
    // Keeps a position, not a copy: events pile up in the window's record, and reading starts from
    // here. Without a dashboard it starts from 0.
    mark_ = record ? record->events.size() : 0;
  }
  // "<event> <payload>" of the events since mark() whose names are in `names`.
  std::vector<std::string> events(std::initializer_list<std::string> names) {
    std::vector<std::string> out;
    auto record = sim().window("dashboard");
    for (std::size_t i = mark_; record && i < record->events.size(); ++i) {
      const auto& e = record->events[i];
      for (const auto& name : names) {
        // The payload is dumped as JSON, so a text keeps its quotes and an absent one reads null:
        // recording-too-short "No audio captured", but recording-stopped-silence null.
        if (e.event == name) out.push_back(e.event + " " + e.payload.dump());
      }
    }
    return out;
  }
  // The page names of the states broadcast since mark(), with an error text after a colon. Each
  // change reaches the pages twice while the pill exists (once more through it): counted once.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    const auto all = events({"recording-state-changed"});
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& e = all[i];
      // Cuts at the first space, which works because the event name contains none; the rest is the
      // JSON payload. State "error" with the error text "x" becomes "error:x".
      const auto payload = framework::JsonValue::parse(e.substr(e.find(' ') + 1));
      std::string state = payload["state"].get<std::string>();
      if (payload["error"].is_string()) state += ":" + payload["error"].get<std::string>();
      // Skips just one equal neighbour, so real repeats survive: four equal idle events in a row
      // are read as two pairs and give "idle", "idle". Dropping all the repeats would hide a state
      // that was broadcast twice.
      if (pill_alive_ && i + 1 < all.size() && all[i + 1] == e) ++i;
      out.push_back(state);
    }
    return out;
  }

  // Runs the simulation until `done` holds, moving virtual time only to the next due timer when
  // nothing else can run; the network thread's answers arrive in real time, so this waits for
  // them too (at most 10 s). Timers due after `done` stay pending.
  template <typename Done>
  bool run_until(Done done) {
    // Measured on the real clock, because virtual time can jump far ahead while the network thread
    // has had no time to answer.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      sim().pump();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (auto next = app().runtime().next_deadline()) {
        // A timer that is already overdue would give a negative step, so the step is raised to
        // zero and the next pump can run it.
        sim().advance(std::max(framework::Clock::duration::zero(), *next - framework::Clock::now()));
      } else {
        // With no timer pending, only something outside the simulation can make progress, so this
        // yields a millisecond of real time instead of spinning.
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  // Until the running transcription task has ended, then until what it started has settled.
  bool finish_transcription() {
    // The handle is fetched once, so the wait stays with this task even if a newer transcription
    // takes its place. With no task the answer is false.
    auto task = state().transcription_task->get();
    if (!task || !run_until([&] { return task->is_finished(); })) return false;
    sim().settle();
    return true;
  }
  // For a task the test spawned itself. Unlike finish_transcription() it does not settle
  // afterwards, so the Error state and its pending reset can still be observed.
  bool finish(const framework::TaskHandle& task) {
    return run_until([&] { return task.is_finished(); });
  }
  std::string log() { return desktop_.log_text(); }

  // Members are destroyed in reverse order: the test's hold on the app goes first, then the
  // desktop it runs on, and the server last, so it outlives both.
  SttServer stt_;
  wexlor::testing::SimDesktop desktop_;
  std::shared_ptr<framework::App> app_;
  std::size_t mark_ = 0;
  bool pill_alive_ = true;
};

// ---- stopping ----

TEST_F(Dictation, StopWithoutARecordingEndsIdleWithThePillHiddenAndEscapeReleased) {
  // No recording ran, so the pill and Escape are set up by hand; otherwise the stop would have
  // nothing to hide or release and the checks below would pass regardless.
  ASSERT_TRUE(app().get_window("pill")->show().ok());
  ASSERT_TRUE(sim().global_shortcuts().register_shortcut(*framework::parse_shortcut("Escape")).ok());
  mark();
  const auto answer = call("stop_recording");
  ASSERT_TRUE(answer.answered);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, "");
  // The table refuses Idle to Stopping: the pages hear the unchanged state, then the stop's Idle.
  EXPECT_THAT(states(), ElementsAre("idle", "idle"));
  EXPECT_FALSE(visible("pill"));
  EXPECT_FALSE(escape_registered());
  EXPECT_THAT(log(), HasSubstr("stop_recording called but recorder has no pending data: Not recording"));
  EXPECT_THAT(log(), HasSubstr("🚀 RECORDING_STOP STARTING"));
  EXPECT_THAT(stt_.uploads(), IsEmpty());
}

TEST_F(Dictation, StopOfARecordingThatCapturedNothingSaysNoAudioCaptured) {
  // The stream runs but gets no samples, which is a different outcome from stopping with no
  // recording at all: this one shows a toast.
  begin_recording(0);
  const auto answer = call("stop_recording");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_THAT(events({"recording-too-short"}), ElementsAre("recording-too-short \"No audio captured\""));
  EXPECT_TRUE(visible("toast"));
  EXPECT_THAT(states(), ElementsAre("stopping", "idle"));
  EXPECT_FALSE(escape_registered());
  EXPECT_FALSE(visible("pill"));
  // Moves virtual time to the moment the toast is due to go.
  sim().advance(2000ms);
  EXPECT_FALSE(visible("toast")) << "the stop's toasts show for 2000 ms";
}

TEST_F(Dictation, StopOfRealAudioUploadsItAndTypesTheTranscript) {
  stt_.script({SttServer::transcript(" hello world")});
  begin_recording(10);
  const auto answer = call("stop_recording");
  ASSERT_TRUE(answer.ok) << answer.error;
  ASSERT_TRUE(finish_transcription());
  const auto uploads = stt_.uploads();
  ASSERT_EQ(uploads.size(), 1U);
  EXPECT_EQ(uploads[0].file_name, "audio.mp3");
  // 100 bytes is the largest recording that is not sent, so an upload has to be bigger than that.
  EXPECT_GT(uploads[0].data.size(), 100U);
  EXPECT_EQ(sim().clipboard().content(), " hello world") << "the transcript reaches delivery untrimmed";
  EXPECT_THAT(log(), HasSubstr("Wake word detection: detected=false, has_command=false"));
  const auto seen = states();
  // Pins the first two states and the last one; what delivery broadcasts in between is left open.
  ASSERT_GE(seen.size(), 3U);
  EXPECT_EQ(seen[0], "stopping");
  EXPECT_EQ(seen[1], "transcribing");
  EXPECT_EQ(seen.back(), "idle");
  EXPECT_FALSE(escape_registered());
}

TEST_F(Dictation, StopAfterTheSilenceStopToastsAndStillTranscribes) {
  begin_recording(5);
  const auto quiet = tone_100ms(0.001F);
  // At most 40 rounds of 100 ms, four seconds of near silence, and it ends as soon as the detector
  // stops the stream. The results are ignored because a feed may meet a stream that has just
  // ended; the assertion after the loop decides.
  for (int i = 0; i < 40 && sim().audio_input().has_running_stream(); ++i) {
    (void)sim().audio_input().feed(std::span<const float>(quiet));
    (void)sim().audio_input().wait_for_no_stream(5ms);
  }
  ASSERT_FALSE(sim().audio_input().has_running_stream()) << "the silence detector ends the capture";
  const auto answer = call("stop_recording");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_THAT(events({"recording-stopped-silence"}), ElementsAre("recording-stopped-silence null"));
  ASSERT_TRUE(finish_transcription());
  // Nothing was scripted here, so this is the text the test server answers by default.
  EXPECT_EQ(sim().clipboard().content(), "hello world");
}

TEST_F(Dictation, AnMp3Of100BytesIsNotSentAndOneOf101Is) {
  struct Case {
    std::size_t bytes;
    bool sent;
  };
  for (const Case c : {Case{100, false}, Case{101, true}}) {
    SCOPED_TRACE(c.bytes);
    set(RecordingState::Idle);
    mark();
    // Uploads add up over both cases, so each case compares with its own starting count.
    const auto before = stt_.uploads().size();
    // The return value is empty whether or not the audio is sent: the upload runs in a task of its
    // own, and only the 101-byte case has one to wait for.
    EXPECT_EQ(audio::transcribe_recording(app_, mp3_of(c.bytes)), "");
    if (c.sent) {
      ASSERT_TRUE(finish_transcription());
    }
    sim().settle();
    EXPECT_EQ(stt_.uploads().size(), before + (c.sent ? 1 : 0));
    EXPECT_EQ(events({"recording-too-short"}).size(), c.sent ? 0U : 1U);
    EXPECT_EQ(current(), RecordingState::Idle);
  }
}

TEST_F(Dictation, AFailedStopEndsInErrorWithEscapeReleasedAndTheToast) {
  // The encoder takes one or two channels only.
  framework::sim::SimAudioDeviceSpec four;
  four.name = "Four-channel interface";
  four.format = {48'000, 4, framework::SampleFormat::F32};
  sim().audio_input().set_devices({four});
  // No tone is fed, as the samples for this device have to come in frames of four channels.
  begin_recording(0);
  // 4800 frames of 4 channels, 19,200 samples, make 100 ms at 48 kHz.
  const std::vector<float> frames(4 * 4800, 0.3F);
  ASSERT_TRUE(sim().audio_input().feed(std::span<const float>(frames)));
  const auto answer = call("stop_recording");
  ASSERT_TRUE(answer.answered);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "Failed to stop recording: Invalid channel count: 4");
  EXPECT_THAT(states(), ElementsAre("stopping", "error:Failed to stop recording: Invalid channel count: 4"));
  EXPECT_FALSE(escape_registered());
  EXPECT_FALSE(visible("pill"));
  EXPECT_THAT(events({"recording-error"}), ElementsAre("recording-error \"Recording failed\""));
  // An ordinary failed stop has no delayed reset: 2500 ms later the toast is gone but the state is
  // still Error. In the next test, where a fault is raised, the same wait ends in Idle.
  sim().advance(2500ms);
  EXPECT_FALSE(visible("toast"));
  // The shortcut may start the next recording from Error.
  EXPECT_EQ(current(), RecordingState::Error);
}

// A fault raised inside the stop or the transcription (here a backend that crashes: the Escape
// grab's release, the notification of an unreachable service) must not leave Stopping or
// Transcribing, where the shortcut is ignored for good: Error with the fault's text, Escape
// released, the toast, and Idle 2.5 s later.
TEST_F(Dictation, AFaultInsideTheStopOrTheTranscriptionEndsInErrorAndThenIdle) {
  struct Case {
    const char* name;
    std::string error;  // the state's error text
  };
  const Case cases[] = {
      {"stop", "Failed to stop recording: the grab broke"},
      {"transcription", "Transcription failed: the notification daemon crashed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(RecordingState::Idle);
    if (std::string(c.name) == "stop") {
      begin_recording(10);
      // Armed after begin_recording() has registered Escape, so the release made during the stop
      // is the one that breaks. Escape must still be free in the checks below.
      sim().global_shortcuts().panic_on_next_unregistration("the grab broke");
      const auto answer = call("stop_recording");
      ASSERT_TRUE(answer.answered);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.error, c.error);
      EXPECT_THAT(states(), ElementsAre("stopping", "error:" + c.error));
    } else {
      // Nothing is expected to listen on this port, so the upload fails and the code goes on to
      // show a notification, which is where the second fault waits.
      app_->try_state<wexlor::services::stt_api::SttBaseUrl>()->value = "http://127.0.0.1:1";
      sim().notifications().throw_on_show("the notification daemon crashed");
      enter_stopping();
      // enter_stopping() does not register Escape, so it is done here to give the release
      // something to undo.
      ASSERT_TRUE(sim().global_shortcuts().register_shortcut(*framework::parse_shortcut("Escape")).ok());
      auto task = app().runtime().spawn(audio::run_transcription(app_, mp3_of(2048), 2));
      ASSERT_TRUE(finish(task));
      // Takes the fault away again, so later notifications on this desktop are shown normally.
      sim().notifications().throw_on_show(std::nullopt);
      EXPECT_THAT(states(), ElementsAre("transcribing", "error:" + c.error));
    }
    EXPECT_EQ(current(), RecordingState::Error);
    EXPECT_FALSE(escape_registered());
    EXPECT_THAT(events({"recording-error"}), ElementsAre("recording-error \"Recording failed\""));
    // 2499 ms and then 1 ms more pin the reset to exactly 2500 ms: one step earlier the state must
    // still be Error.
    sim().advance(2499ms);
    EXPECT_EQ(current(), RecordingState::Error);
    sim().advance(1ms);
    EXPECT_EQ(current(), RecordingState::Idle);
    EXPECT_FALSE(visible("pill"));
  }
}

// ---- cancelling ----

TEST_F(Dictation, CancelWalksEveryStateBackToIdle) {
  struct Case {
    RecordingState from;
    std::vector<std::string> walk;
  };
  // Recording passes through Stopping, and Transcribing through Error with a text; from each of
  // the other states a single broadcast of Idle is enough.
  const std::vector<Case> cases = {
      {RecordingState::Idle, {"idle"}},
      {RecordingState::Starting, {"idle"}},
      {RecordingState::Recording, {"stopping", "idle"}},
      {RecordingState::Stopping, {"idle"}},
      {RecordingState::Transcribing, {"error:Transcription cancelled", "idle"}},
      {RecordingState::ExecutingAction, {"idle"}},
      {RecordingState::Error, {"idle"}},
  };
  const std::vector<RecordingState> path = {RecordingState::Starting, RecordingState::Recording,
                                            RecordingState::Stopping, RecordingState::Transcribing,
                                            RecordingState::ExecutingAction};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(wexlor::state_machine::log_name(c.from)));
    set(RecordingState::Idle);
    // Error is entered straight from Idle, so it needs no step of the path below.
    if (c.from == RecordingState::Error) set(RecordingState::Error, "earlier failure");
    // Walks the path up to the wanted state and stops there: for Stopping it sets Starting,
    // Recording and Stopping, then breaks. Idle and Error are already in place and leave at once.
    for (auto step : path) {
      if (c.from == RecordingState::Idle || c.from == RecordingState::Error) break;
      set(step);
      if (step == c.from) break;
    }
    ASSERT_EQ(current(), c.from);
    ASSERT_TRUE(app().get_window("pill")->show().ok());
    (void)sim().global_shortcuts().register_shortcut(*framework::parse_shortcut("Escape"));
    // Set beforehand so that the check below shows the cancel clearing it, not a flag that was
    // false all along.
    state().escape_pressed_once->store(true);
    mark();
    const auto answer = call("cancel_recording");
    ASSERT_TRUE(answer.ok) << answer.error;
    // A cancel answers null, where a stop answers with an empty text.
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(states(), c.walk);
    EXPECT_FALSE(visible("pill"));
    EXPECT_FALSE(escape_registered());
    EXPECT_FALSE(state().escape_pressed_once->load());
    EXPECT_TRUE(state().cancel_requested->load()) << "only the next start clears it";
  }
}

TEST_F(Dictation, CancelOfARunningRecordingStopsTheRecorderAndSendsNothing) {
  begin_recording(10);
  const auto answer = call("cancel_recording");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_FALSE(sim().audio_input().has_running_stream());
  EXPECT_THAT(states(), ElementsAre("stopping", "idle"));
  // Lets remaining work run first, so that an upload started by mistake gets its chance before the
  // check for none.
  sim().settle();
  EXPECT_THAT(stt_.uploads(), IsEmpty());
  EXPECT_THAT(log(), HasSubstr("Stopping recorder (in-memory, no file cleanup needed)"));
}

TEST_F(Dictation, ACancelThatMeetsAStopMakesItSkipTheTranscription) {
  begin_recording(10);
  auto recorder = app().try_state<wexlor::vocabulary::recorder::RecorderState>();
  // Both start before either reaches the recorder; the stop takes the recorder's lock first.
  auto stop = app().runtime().spawn(discard(audio::stop_recording_body(app_, recorder)));
  auto cancel = app().runtime().spawn(discard(audio::cancel_recording_body(app_)));
  sim().settle();
  ASSERT_TRUE(stop.is_finished());
  ASSERT_TRUE(cancel.is_finished());
  // This line shows that the stop did get the audio and gave it up because of the cancel, rather
  // than finding the recorder empty.
  EXPECT_THAT(log(), HasSubstr("Recording was cancelled, skipping transcription"));
  EXPECT_THAT(stt_.uploads(), IsEmpty());
  EXPECT_EQ(current(), RecordingState::Idle);
  EXPECT_FALSE(escape_registered());
}

TEST_F(Dictation, ACancelWhoseRecordingAStopTookBetweenItsTwoLocksStillSucceeds) {
  begin_recording(10);
  auto recorder = app().try_state<wexlor::vocabulary::recorder::RecorderState>();
  // The cancel sees a running recording; the stop then takes it before the cancel's own stop.
  std::optional<framework::Result<void>> cancelled;
  // Spawned in the opposite order to the previous test, so the cancel looks at the recorder first.
  // The lambda captures nothing and takes its values as parameters, which live in the coroutine's
  // frame; captures would dangle once the temporary lambda is gone. `cancelled` is passed by
  // reference and has to outlive the task.
  auto cancel = app().runtime().spawn(
      [](std::shared_ptr<framework::App> app, std::optional<framework::Result<void>>& out) -> framework::Task<void> {
        out = co_await audio::cancel_recording_body(app);
      }(app_, cancelled));
  auto stop = app().runtime().spawn(discard(audio::stop_recording_body(app_, recorder)));
  sim().settle();
  ASSERT_TRUE(stop.is_finished());
  ASSERT_TRUE(cancel.is_finished());
  // Tells a cancel that never delivered its result from one that delivered a failure.
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->ok()) << cancelled->error_text();
  EXPECT_THAT(log(), HasSubstr("Stopping recorder (in-memory, no file cleanup needed)"));
  EXPECT_THAT(log(), HasSubstr("=== CANCEL RECORDING COMPLETED ==="));
  EXPECT_THAT(stt_.uploads(), IsEmpty());
  EXPECT_EQ(current(), RecordingState::Idle);
  EXPECT_FALSE(escape_registered());
  EXPECT_FALSE(visible("pill"));
}

TEST_F(Dictation, ACancelDuringTheUploadDropsTheTranscriptionSilently) {
  // The server records the upload but keeps its answer back, which holds the dictation in
  // Transcribing while the cancel comes in.
  stt_.hold();
  begin_recording(10);
  ASSERT_TRUE(call("stop_recording").ok);
  ASSERT_TRUE(run_until([&] { return stt_.uploads().size() == 1; }));
  EXPECT_EQ(current(), RecordingState::Transcribing);
  mark();
  ASSERT_TRUE(call("cancel_recording").ok);
  stt_.release();
  // The condition holds at once, so this is a single pump: ready work runs and no timer is brought
  // forward.
  run_until([] { return true; });
  EXPECT_THAT(states(), ElementsAre("error:Transcription cancelled", "idle"));
  EXPECT_THAT(sim().notifications().shown(), IsEmpty());
  EXPECT_THAT(events({"transcription-error"}), IsEmpty());
  EXPECT_FALSE(sim().clipboard().content().has_value()) << "nothing is delivered";
}

TEST_F(Dictation, TheSecondStopAbortsTheFirstTranscription) {
  stt_.hold();
  // The answer depends on the size of the body, 500 bytes for "first" and 600 for "second", so the
  // clipboard tells which upload was delivered.
  stt_.answer_by([](const SttServer::Upload& upload) {
    return SttServer::transcript(upload.data.size() == 500 ? "first" : "second");
  });
  ASSERT_EQ(audio::transcribe_recording(app_, mp3_of(500)), "");
  ASSERT_TRUE(run_until([&] { return stt_.uploads().size() == 1; }));
  // Taken before the next call puts its own task in this place; afterwards the older one could no
  // longer be reached.
  auto first = state().transcription_task->get();
  ASSERT_TRUE(first);
  ASSERT_EQ(audio::transcribe_recording(app_, mp3_of(600)), "");
  // A pump moves no virtual time, so the first task has to end through the abort and not through a
  // timeout.
  sim().pump();
  EXPECT_TRUE(first->is_finished()) << "aborted at its upload";
  // Both uploads are now waiting at the server, so releasing it answers the dropped one as well.
  ASSERT_TRUE(run_until([&] { return stt_.uploads().size() == 2; }));
  stt_.release();
  ASSERT_TRUE(finish_transcription());
  EXPECT_EQ(stt_.uploads().back().data.size(), 600U);
  // The first upload's answer ("first") was dropped with its task; the second is delivered.
  EXPECT_EQ(sim().clipboard().content(), "second");
}

// ---- transcription ----

TEST_F(Dictation, FailuresChooseTheirNotificationAndToastAndEndIdleLater) {
  struct Case {
    const char* name;
    std::optional<SttServer::Reply> reply;  // none: the service cannot be reached
    std::string title;
    std::string body;
    // Empty for the unreachable service: the middle of that message is not fixed, so just its
    // start and end are compared.
    std::string error;  // the state's error text
  };
  const std::vector<Case> cases = {
      {"unreachable", std::nullopt, "Connection Error", "Check your internet connection", ""},
      {"refused credentials", SttServer::Reply{401, R"({"error":"bad key","code":"AUTH_ERROR"})"},
       "Service Unavailable", "Transcription unavailable", "Authentication failed: bad key (after 2 attempts)"},
      // The state, the log and every window get a short excerpt of the service's text.
      {"a refusal whose text is 4 MB",
       SttServer::Reply{429, R"({"error":")" + std::string(4'000'000, 'x') + R"(","code":"RATE_LIMITED"})"},
       "Service Unavailable", "Transcription unavailable",
       "Rate limited: " + std::string(200, 'x') + "... [cut, 4000000 bytes] (after 2 attempts)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = stt_.url();
    if (!c.reply) url = "http://127.0.0.1:1";
    app_->try_state<wexlor::services::stt_api::SttBaseUrl>()->value = url;
    // The same refusal is scripted twice, once for each of the two attempts.
    if (c.reply) stt_.script({*c.reply, *c.reply});
    enter_stopping();
    ASSERT_TRUE(app().get_window("pill")->show().ok());
    // Notifications and uploads add up over the cases, so both are compared with counts taken
    // before this one.
    const auto shown_before = sim().notifications().shown().size();
    const auto uploads_before = stt_.uploads().size();
    auto task = app().runtime().spawn(audio::run_transcription(app_, mp3_of(2048), 2));
    ASSERT_TRUE(finish(task));
    const auto shown = sim().notifications().shown();
    ASSERT_EQ(shown.size(), shown_before + 1);
    EXPECT_EQ(shown.back().title, c.title);
    EXPECT_EQ(shown.back().body, c.body);
    EXPECT_THAT(events({"transcription-error"}), ElementsAre("transcription-error \"" + c.body + "\""));
    const auto seen = states();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0], "transcribing");
    if (c.error.empty()) {
      EXPECT_THAT(seen[1], ::testing::StartsWith("error:Network error: Failed to connect to STT API: "));
      EXPECT_THAT(seen[1], ::testing::EndsWith(" (after 2 attempts)"));
    } else {
      EXPECT_EQ(seen[1], "error:" + c.error);
      const auto uploads = stt_.uploads();
      ASSERT_EQ(uploads.size(), uploads_before + 2);
      // The pause before the second attempt runs on virtual time, so it can be compared for
      // exactly 500 ms without tolerance.
      EXPECT_EQ(uploads.back().at - uploads[uploads.size() - 2].at, framework::Clock::duration(500ms));
    }
    EXPECT_TRUE(visible("pill"));
    sim().advance(2499ms);
    EXPECT_EQ(current(), RecordingState::Error);
    sim().advance(1ms);
    EXPECT_EQ(current(), RecordingState::Idle);
    EXPECT_FALSE(visible("pill"));
  }
  // Every log file, rotated ones too: such a dictation once wrote 11,986,984 bytes.
  std::uintmax_t logged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(desktop_.log_dir())) logged += entry.file_size();
  // 65,536 bytes for all cases together, while the service's text alone has 4,000,000: logging it
  // even once in full would break this.
  EXPECT_LT(logged, 64u * 1024);
}

TEST_F(Dictation, EmptyAnswersTellThePillAndIdleLater) {
  struct Case {
    std::string text;
    bool empty;
  };
  // The text is compared untrimmed with the marker: spaces alone and the exact marker count as
  // empty, but the marker after one leading space is delivered like speech.
  for (const auto& c : std::vector<Case>{{"   ", true}, {"[BLANK_AUDIO]", true}, {" [BLANK_AUDIO]", false}}) {
    SCOPED_TRACE("\"" + c.text + "\"");
    enter_stopping();
    stt_.script({SttServer::transcript(c.text)});
    auto task = app().runtime().spawn(audio::run_transcription(app_, mp3_of(2048), 2));
    ASSERT_TRUE(finish(task));
    const auto told = events({"transcription-empty"});
    if (!c.empty) {
      EXPECT_THAT(told, IsEmpty());
      // The task's end is not yet the end of delivery, so the rest has to run before the clipboard
      // is read.
      sim().settle();
      EXPECT_EQ(sim().clipboard().content(), c.text);
      continue;
    }
    EXPECT_THAT(told,
                ElementsAre("transcription-empty \"No speech detected - try speaking closer to the microphone\""));
    EXPECT_EQ(current(), RecordingState::Transcribing) << "nothing changes until the reset";
    sim().advance(2500ms);
    EXPECT_EQ(current(), RecordingState::Idle);
  }
}

TEST_F(Dictation, TheDelayedResetLeavesANewerRecordingAlone) {
  app_->try_state<wexlor::services::stt_api::SttBaseUrl>()->value = "http://127.0.0.1:1";
  enter_stopping();
  auto task = app().runtime().spawn(audio::run_transcription(app_, mp3_of(2048), 2));
  ASSERT_TRUE(finish(task));
  ASSERT_EQ(current(), RecordingState::Error);
  // 1000 of the 2500 ms have passed, so the failed dictation's reset is still pending when the new
  // recording starts.
  sim().advance(1000ms);
  // The user starts the next dictation before the failed one's reset is due.
  set(RecordingState::Idle);
  set(RecordingState::Starting);
  set(RecordingState::Recording);
  ASSERT_TRUE(app().get_window("pill")->show().ok());
  // 1000 + 2000 = 3000 ms since the failure, so the old reset has come due. It must neither end
  // the new recording nor hide its pill.
  sim().advance(2000ms);
  EXPECT_EQ(current(), RecordingState::Recording);
  EXPECT_TRUE(visible("pill"));
}

TEST_F(Dictation, ACancelSeenBeforeTheUploadSendsNothing) {
  enter_stopping();
  // Set after the walk to Stopping and before the task is spawned, so the transcription finds the
  // request already there.
  state().cancel_requested->store(true);
  auto task = app().runtime().spawn(audio::run_transcription(app_, mp3_of(2048), 2));
  ASSERT_TRUE(finish(task));
  // Transcribing is still broadcast, then Idle without an error; the cancel command in that state
  // goes through "error:Transcription cancelled" instead.
  EXPECT_THAT(states(), ElementsAre("transcribing", "idle"));
  EXPECT_THAT(stt_.uploads(), IsEmpty());
  EXPECT_THAT(log(), HasSubstr("Transcription cancelled"));
}

}  // namespace dictation_test
