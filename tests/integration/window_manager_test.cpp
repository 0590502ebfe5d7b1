// The shell's shared state, the recording-state broadcast, event delivery to named windows and the
// pill's placement, on the sim backend with windows created directly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "commands/settings.hpp"
#include "framework/app.hpp"
#include "framework/sim.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "support/log_capture.hpp"
#include "support/shell_app.hpp"
#include "support/sim_app.hpp"
#include "window_manager.hpp"

namespace window_manager_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using wexlor::state::AppState;
using wexlor::state_machine::RecordingState;
using wexlor::testing::LogCapture;
using wexlor::testing::SimDesktop;
using wexlor::window_manager::WindowManager;
using Level = framework::log::Level;
using S = RecordingState;

// The broadcast tests put this name in front of each expected payload. The emit tests spell the
// same text out in their own calls and expectations, so a rename has to reach both places.
constexpr char kStateEvent[] = "recording-state-changed";

// The shell's state on the sim desktop, and what each window's page received as "event payload".
class Shell : public wexlor::testing::ShellApp {
 public:
  using ShellApp::ShellApp;

  // "event payload" per delivery to the window, in order.
  std::vector<std::string> deliveries(const std::string& label) {
    // A missing payload is recorded as null and a text payload keeps its JSON quotes, so entries
    // look like `recording-started null` or `transcription-error "timeout"`.
    std::vector<std::string> out;
    for (const auto& e : events(label)) out.push_back(e.event + " " + e.payload.dump());
    return out;
  }
};

// Brings the state to `target` without broadcasting.
void reach(AppState& state, S target) {
  // The order of accepted steps from a fresh Idle state. The state machine refuses jumps such as
  // Idle to Stopping, so a later state has to be reached by walking through the ones before it.
  const std::vector<S> path = {S::Starting, S::Recording, S::Stopping, S::Transcribing, S::ExecutingAction};
  // Error is not on the path. It is entered straight from Idle, and that step is accepted even
  // without an error text.
  if (target == S::Error) {
    ASSERT_TRUE(state.recording_state->transition_with_fallback(S::Error, std::nullopt).ok());
    return;
  }
  // The check comes before the step, so a target of Idle takes no step at all, while Recording
  // takes Starting and Recording and then stops at the third check.
  for (S step : path) {
    if (state.recording_state->current() == target) break;
    ASSERT_TRUE(state.recording_state->transition_with_fallback(step, std::nullopt).ok());
  }
  // ExecutingAction is reached by the last step, after which the loop ends without checking again.
  // This line also catches a target that is neither Idle nor on the path.
  ASSERT_EQ(state.recording_state->current(), target);
}

// Lines of the capture whose target is one of the application's, without the record prefix's
// date and time.
std::vector<std::string> app_lines(const LogCapture& capture) {
  // The search text has no closing bracket after the name, so it matches the bare target as well
  // as targets with a module behind it, such as `wexlor_app_lib::state_machine`.
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    const auto target = line.find("][wexlor_app_lib");
    if (target == std::string::npos) continue;
    // `target` points at the bracket that closes the previous field, so the copy starts one
    // further on. The length leaves out the record's last character: with a size of 60 and a
    // target of 20 it keeps indexes 21 to 58, which is 38 characters, and drops index 59.
    out.push_back(line.substr(target + 1, line.size() - target - 2));
  }
  return out;
}

// ---- shared state ----

TEST(AppStateTest, StartsIdleAndEmpty) {
  // A fresh shell holds no window manager, as the check further down shows. Tests that need one
  // have to store it themselves.
  Shell shell;
  auto& state = shell.state();
  EXPECT_EQ(state.recording_state->current(), S::Idle);
  EXPECT_EQ(wexlor::state::get_recording_state(shell.app()), S::Idle);
  EXPECT_EQ(state.recording_mode->get(), wexlor::state::RecordingMode::Toggle);
  EXPECT_FALSE(state.recording_shortcut->get());
  EXPECT_FALSE(state.ptt_shortcut->get());
  EXPECT_FALSE(state.transcription_task->get());
  EXPECT_FALSE(state.escape_timer_task->get());
  EXPECT_FALSE(state.ptt_key_held->load());
  EXPECT_FALSE(state.cancel_requested->load());
  EXPECT_FALSE(state.escape_pressed_once->load());
  EXPECT_FALSE(state.recording_config_cache->entry);
  EXPECT_TRUE(state.recording_config_cache->lock.try_write()) << "the cache lock starts free";
  EXPECT_FALSE(state.get_window_manager());
  ASSERT_TRUE(state.http_client);
  // These options can be unset, as they are on the fallback client in the next test, so the
  // comparisons also prove that the shared client was built with its own settings.
  EXPECT_EQ(state.http_client->options().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(state.http_client->options().timeout, std::chrono::seconds(30));
  EXPECT_EQ(state.http_client->options().max_idle_per_host, 5u);
}

// Settings the transport refuses do not stop the start: the shared client falls back to a client
// with every default, after one error record naming the refusal.
TEST(AppStateTest, AClientThatCannotTakeItsSettingsIsReplacedByTheDefaultOne) {
  LogCapture capture;
  ASSERT_TRUE(capture.installed());
  framework::HttpClientOptions refused;
  // Zero is the one refused value here. The other two settings match those of the shared client,
  // so the refusal can be pinned to the connect timeout, which the message checked below names.
  refused.connect_timeout = std::chrono::milliseconds(0);
  refused.timeout = std::chrono::seconds(30);
  refused.max_idle_per_host = 5;
  auto client = wexlor::state::build_http_client(refused);
  ASSERT_TRUE(client);
  // The fallback keeps nothing from the refused options: even the timeout and the idle limit,
  // which were not the cause, end up unset.
  EXPECT_FALSE(client->options().connect_timeout);
  EXPECT_FALSE(client->options().timeout);
  EXPECT_FALSE(client->options().max_idle_per_host);
  const auto lines = app_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[wexlor_app_lib][ERROR] Failed to create HTTP client with custom "
                                              "settings: "));
  EXPECT_THAT(lines[0], HasSubstr("connect timeout must be positive"));
  EXPECT_THAT(lines[0], ::testing::EndsWith(". Using default client."));

  // Settings it can take give a client with exactly those settings and no record.
  auto accepted = wexlor::state::build_http_client({.connect_timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->options().connect_timeout, std::chrono::seconds(10));
  // The capture keeps collecting, so a count that is still one means the second build added no
  // record.
  EXPECT_EQ(app_lines(capture).size(), 1u);
}

// Unknown text is not an error: whatever differs from the stored spelling, be it in case, a hyphen
// or a trailing space, silently selects Toggle.
TEST(AppStateTest, OnlyTheExactStoredTextSelectsPushToTalk) {
  using wexlor::state::recording_mode_from_text;
  using wexlor::state::RecordingMode;
  EXPECT_EQ(recording_mode_from_text("push_to_talk"), RecordingMode::PushToTalk);
  for (const char* text : {"toggle", "", "Push_To_Talk", "push-to-talk", "push_to_talk ", "pushtotalk"}) {
    EXPECT_EQ(recording_mode_from_text(text), RecordingMode::Toggle) << '"' << text << '"';
  }
  EXPECT_EQ(wexlor::state::log_name(RecordingMode::Toggle), "Toggle");
  EXPECT_EQ(wexlor::state::log_name(RecordingMode::PushToTalk), "PushToTalk");
}

// The handle slots are shared between copies of a manager, not copied with it. Code that holds an
// earlier copy therefore stays usable after the state has been given a new manager, but the two no
// longer see each other's handles.
TEST(AppStateTest, ManagerCopiesShareSlotsAndAReplacedManagerKeepsWorking) {
  Shell shell;
  auto pill = shell.open("pill");
  auto first = WindowManager::create(shell.app(), wexlor::commands::settings::saved_pill_position(shell.app()));
  // The state holds the manager as a pointer to const. Storing a pill handle still works through
  // it, because the slot lies in shared storage rather than in the manager object itself.
  shell.state().set_window_manager(std::make_shared<const WindowManager>(first));
  auto copy = shell.state().get_window_manager();
  ASSERT_TRUE(copy);
  copy->set_pill_window(pill);
  EXPECT_TRUE(first.get_pill_window()) << "a handle stored through a copy is seen by the original";

  shell.state().set_window_manager(std::make_shared<const WindowManager>(
      WindowManager::create(shell.app(), wexlor::commands::settings::saved_pill_position(shell.app()))));
  // The pill window is still open at this point, so an empty slot also shows that creating a
  // manager does not look for an existing pill. Its handle has to be set explicitly.
  EXPECT_FALSE(shell.state().get_window_manager()->get_pill_window()) << "the new manager has its own slots";
  EXPECT_TRUE(copy->get_pill_window()) << "an earlier copy still shares the first manager's slots";
}

// ---- the recording-state broadcast ----

TEST(RecordingStateBroadcast, EveryCallBroadcastsTheResultingStateWithTheCallersErrorText) {
  // `from` is set up silently, `to` and `error` are what the caller passes, and `resulting` is the
  // state that must be both stored and sent. It equals `from` when the change is refused.
  struct Case {
    S from;
    S to;
    std::optional<std::string> error;
    S resulting;
    std::string payload;
  };
  // Recording to Idle appears twice on purpose: without a text it is refused and "recording" goes
  // out, with a text it is forced and "idle" goes out. A text alone does not force every change,
  // since Idle to Stopping and Error to Starting stay where they are even with one.
  const std::vector<Case> cases = {
      {S::Idle, S::Idle, std::nullopt, S::Idle, R"({"error":null,"state":"idle"})"},
      {S::Stopping, S::Transcribing, std::nullopt, S::Transcribing, R"({"error":null,"state":"transcribing"})"},
      {S::Transcribing, S::ExecutingAction, std::nullopt, S::ExecutingAction,
       R"({"error":null,"state":"executingAction"})"},
      // Refused: the unchanged state goes out, with the caller's text when there is one.
      {S::Idle, S::Stopping, std::nullopt, S::Idle, R"({"error":null,"state":"idle"})"},
      {S::Idle, S::Stopping, "stop \"now\"", S::Idle, R"({"error":"stop \"now\"","state":"idle"})"},
      {S::Recording, S::Idle, std::nullopt, S::Recording, R"({"error":null,"state":"recording"})"},
      {S::Error, S::Starting, "again", S::Error, R"({"error":"again","state":"error"})"},
      // Forced for recovery.
      {S::Recording, S::Idle, "Microphone lost", S::Idle, R"({"error":"Microphone lost","state":"idle"})"},
      {S::Starting, S::Error, "no device", S::Error, R"({"error":"no device","state":"error"})"},
  };
  // Each case runs in both window set-ups because the number of sends depends on whether a pill is
  // open. No manager is stored in either, so the broadcast has to work without one.
  for (bool with_pill : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(with_pill ? "pill open: " : "no pill: ") + std::string(log_name(c.from)) + " -> " +
                   std::string(log_name(c.to)));
      Shell shell;
      shell.open("main");
      if (with_pill) shell.open("pill");
      // Getting to the starting state sends nothing, so the deliveries counted below all come from
      // the single update call.
      reach(shell.state(), c.from);

      wexlor::state::update_recording_state(shell.app(), c.to, c.error);

      EXPECT_EQ(wexlor::state::get_recording_state(shell.app()), c.resulting);
      const std::string delivery = std::string(kStateEvent) + " " + c.payload;
      if (with_pill) {
        // An open pill causes two sends, and each of them reaches both pages, hence two equal
        // entries per window. Page code must therefore tolerate receiving the same state twice.
        EXPECT_THAT(shell.deliveries("main"), ElementsAre(delivery, delivery));
        EXPECT_THAT(shell.deliveries("pill"), ElementsAre(delivery, delivery));
      } else {
        EXPECT_THAT(shell.deliveries("main"), ElementsAre(delivery));
      }
    }
  }
}

// The JSON type keeps insertion order, as the `{"b":1,"a":null}` payload in the emit tests shows.
// The alphabetical order thus depends on how the payload is built, and swapping the two insertions
// would change the text that is sent.
TEST(RecordingStateBroadcast, PayloadKeysAreInAlphabeticalOrder) {
  const auto payload = wexlor::state_machine::recording_state_payload(S::Recording, "x");
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload.begin().key(), "error");
  EXPECT_EQ(payload.dump(), R"({"error":"x","state":"recording"})");
}

TEST(RecordingStateBroadcast, ARefusedChangeLogsItsLinesInOrder) {
  Shell shell;
  shell.open("main");
  // The capture starts after the window is open, so its set-up cannot add lines. It has to take
  // all levels because one of the expected lines is a DEBUG record.
  LogCapture capture(LogCapture::all_levels());
  wexlor::state::update_recording_state(shell.app(), S::Stopping, std::nullopt);
  EXPECT_THAT(
      app_lines(capture),
      ElementsAre("[wexlor_app_lib::state_machine][INFO] [FLOW] Attempting state transition: Idle -> Stopping",
                  "[wexlor_app_lib::state_machine][ERROR] [FLOW] State transition INVALID: Idle -> Stopping",
                  "[wexlor_app_lib][DEBUG] update_recording_state: Idle -> Stopping, error: null",
                  "[wexlor_app_lib][ERROR] Invalid state transition from Idle to Stopping - transition blocked",
                  "[wexlor_app_lib][ERROR] Failed to transition state: Cannot transition from Idle to Stopping"));
  // A refusal is still broadcast, so pages are told the unchanged state. With no pill open it
  // arrives once.
  EXPECT_THAT(shell.deliveries("main"), ElementsAre(std::string(kStateEvent) + R"( {"error":null,"state":"idle"})"));
}

// No window is open here, so the change must succeed without a listener. Unlike the refused
// change, a successful one logs no "update_recording_state" line with both states.
TEST(RecordingStateBroadcast, ASuccessfulChangeEndsWithItsDebugLine) {
  Shell shell;
  LogCapture capture(LogCapture::all_levels());
  wexlor::state::update_recording_state(shell.app(), S::Starting, std::nullopt);
  EXPECT_THAT(app_lines(capture),
              ElementsAre("[wexlor_app_lib::state_machine][INFO] [FLOW] Attempting state transition: Idle -> Starting",
                          "[wexlor_app_lib::state_machine][INFO] [FLOW] State transition VALID: Idle -> Starting",
                          "[wexlor_app_lib][DEBUG] Successfully transitioned to state: Starting"));
}

// ---- emit_to_window ----

TEST(EmitToWindow, BeforeAManagerIsStoredNothingIsSent) {
  Shell shell;
  shell.open("main");
  shell.open("pill");
  using wexlor::window_manager::emit_to_window;
  // The list mixes open, unopened and unknown labels. They all get the same error, even "toast",
  // which shows that the check for a manager comes before the check of the label.
  for (const char* label : {"pill", "main", "dashboard", "toast"}) {
    auto sent = emit_to_window(shell.app(), label, "transcription-complete", framework::JsonValue{{"text", "hi"}});
    ASSERT_FALSE(sent.ok()) << label;
    EXPECT_EQ(sent.error_text(), "WindowManager not initialized") << label;
  }
  EXPECT_THAT(shell.events("main"), IsEmpty());
  EXPECT_THAT(shell.events("pill"), IsEmpty());
}

TEST(EmitToWindow, OnlyTheThreeLabelsCanBeAddressed) {
  Shell shell;
  shell.open("main");
  shell.open("pill");
  shell.open("toast");
  shell.store_manager();
  using wexlor::window_manager::emit_to_window;
  // The comparison is exact, so "Pill" and "MAIN" are unknown. "toast" is refused although such a
  // window is open: being open does not make a label addressable.
  for (const char* label : {"toast", "onboarding", "Pill", "MAIN", ""}) {
    // This event counts as critical and goes to the whole application when its window is missing.
    // An unknown label is refused before that, so nothing is delivered even for such an event.
    auto sent = emit_to_window(shell.app(), label, "recording-state-changed");
    ASSERT_FALSE(sent.ok()) << label;
    EXPECT_EQ(sent.error_text(), "Unknown window: " + std::string(label));
  }
  EXPECT_THAT(shell.events("main"), IsEmpty());
  EXPECT_THAT(shell.events("toast"), IsEmpty());
}

TEST(EmitToWindow, PayloadFormsReachEveryWindow) {
  Shell shell;
  shell.open("main");
  shell.open("pill");
  shell.open("toast");
  shell.store_manager();
  using wexlor::window_manager::emit_to_window;
  // JSON has no form for NaN or infinity. Such levels must arrive as null and the send must still
  // succeed, rather than failing the way unserializable text does.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(emit_to_window(shell.app(), "pill", "audio-level", 0.25).ok());
  EXPECT_TRUE(emit_to_window(shell.app(), "pill", "audio-level", nan).ok());
  EXPECT_TRUE(emit_to_window(shell.app(), "pill", "audio-level", -inf).ok());
  EXPECT_TRUE(emit_to_window(shell.app(), "pill", "recording-started").ok());
  EXPECT_TRUE(emit_to_window(shell.app(), "pill", "transcription-empty", "No speech detected").ok());
  // The keys are given out of alphabetical order to show that a payload is passed on in the order
  // it was built.
  EXPECT_TRUE(emit_to_window(shell.app(), "main", "test-event", framework::JsonValue{{"b", 1}, {"a", nullptr}}).ok());

  const std::vector<std::string> expected = {
      "audio-level 0.25",
      "audio-level null",
      "audio-level null",
      "recording-started null",
      R"(transcription-empty "No speech detected")",
      R"(test-event {"b":1,"a":null})",
  };
  // The toast window cannot be addressed, yet it receives all six events. The label selects the
  // window an event is sent through, not the set of pages that hear it.
  for (const char* label : {"main", "pill", "toast"}) {
    EXPECT_EQ(shell.deliveries(label), expected) << label << " listens to events sent through other windows";
  }
}

TEST(EmitToWindow, TextThatIsNotUtf8CannotBeSerialized) {
  Shell shell;
  shell.open("pill");
  shell.store_manager();
  // The byte 0xff never occurs in valid UTF-8. Serializing fails before anything is sent, so the
  // caller gets an error and the pill sees no partial event.
  auto sent = wexlor::window_manager::emit_to_window(shell.app(), "pill", "transcription-empty", std::string("a\xff"));
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error_text(), ::testing::StartsWith("Failed to serialize payload: "));
  EXPECT_THAT(shell.events("pill"), IsEmpty());
}

TEST(EmitToWindow, AMissingWindowDropsTheEventUnlessItIsCritical) {
  Shell shell;
  shell.open("main");
  shell.store_manager();  // no pill and no dashboard
  using wexlor::window_manager::emit_to_window;
  LogCapture capture(LogCapture::all_levels());
  // A missing window is not reported to the caller: all four sends return success, whether the
  // event was dropped or sent to the whole application. The two cases can be told apart only by
  // what main receives and by the log.
  EXPECT_TRUE(emit_to_window(shell.app(), "dashboard", "ai-access-required", "Upgrade").ok());
  EXPECT_TRUE(emit_to_window(shell.app(), "pill", "transcription-started").ok());
  EXPECT_TRUE(emit_to_window(shell.app(), "pill", "transcription-error", "timeout").ok());
  EXPECT_TRUE(emit_to_window(shell.app(), "dashboard", "transcription-complete", framework::JsonValue("t")).ok());

  EXPECT_THAT(shell.deliveries("main"),
              ElementsAre(R"(transcription-error "timeout")", R"(transcription-complete "t")"));
  // The critical events log an extra "emit_to_window" line before the one about the missing
  // window, so two dropped and two critical events give six lines.
  EXPECT_THAT(app_lines(capture),
              ElementsAre("[wexlor_app_lib::window_manager][DEBUG] Cannot emit 'ai-access-required' event - dashboard "
                          "window not found",
                          "[wexlor_app_lib::window_manager][DEBUG] Cannot emit 'transcription-started' event - pill "
                          "window not found",
                          "[wexlor_app_lib::window_manager][DEBUG] emit_to_window: window='pill', "
                          "event='transcription-error'",
                          "[wexlor_app_lib::window_manager][DEBUG] Cannot emit 'transcription-error' event - pill "
                          "window not found",
                          "[wexlor_app_lib::window_manager][DEBUG] emit_to_window: window='dashboard', "
                          "event='transcription-complete'",
                          "[wexlor_app_lib::window_manager][DEBUG] Cannot emit 'transcription-complete' event - "
                          "dashboard window not found"));
}

TEST(EmitToWindow, AClosedPillsHandleIsClearedAndOnlyCriticalEventsStillGoOut) {
  Shell shell;
  shell.open("main");
  shell.open("pill");
  auto manager = shell.store_manager();
  // Closing the window does not touch the manager's slot. The handle left there has to be
  // recognised as stale by whoever uses it next.
  shell.sim().user_close("pill");
  ASSERT_TRUE(manager.pill_slot()->window) << "the closed pill's handle is still in the slot";

  using wexlor::window_manager::emit_to_window;
  // This send finds the stale handle, empties the slot and still returns success, with the level
  // dropped.
  EXPECT_TRUE(emit_to_window(shell.app(), "pill", "audio-level", 0.5).ok());
  EXPECT_FALSE(manager.pill_slot()->window) << "the stale handle was cleared";
  EXPECT_THAT(shell.events("main"), IsEmpty());

  // The slot is empty by now, so this takes the same path as a pill that was never opened: a
  // critical event goes out to the whole application and reaches main.
  EXPECT_TRUE(emit_to_window(shell.app(), "pill", "transcription-complete", framework::JsonValue{{"text", "hi"}}).ok());
  EXPECT_THAT(shell.deliveries("main"), ElementsAre(R"(transcription-complete {"text":"hi"})"));
}

// The level forwarder sends from its own thread at 100 Hz; a main thread busy elsewhere (here: not
// turning at all) must not hold it up. The levels are queued for the main thread and reach the
// pages once it turns; a closed pill is seen as closed from the sending thread too.
TEST(EmitToWindow, AnotherThreadsSendsToThePillNeverWaitForTheMainThread) {
  Shell shell;
  shell.open("main");
  shell.open("pill");
  auto manager = shell.store_manager();
  using wexlor::window_manager::emit_to_window;

  // The task returns whether the send succeeded, so the future tells apart a send that is stuck
  // from one that came back with an error. The level is copied into the task, and the shell is
  // shared with it by reference.
  auto send_from_thread = [&shell](double level) {
    return std::async(std::launch::async,
                      [&shell, level] { return emit_to_window(shell.app(), "pill", "audio-level", level).ok(); });
  };
  auto sent = send_from_thread(0.25);
  // A future from std::async waits for its task when it is destroyed. If the sender were stuck,
  // the early return of the ASSERT below would hang the test, which is why the main thread is
  // turned first.
  const bool returned = sent.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) shell.sim().pump();  // release the waiting sender before failing
  ASSERT_TRUE(returned) << "the send waited for the main thread";
  EXPECT_TRUE(sent.get());
  EXPECT_THAT(shell.deliveries("main"), ElementsAre("audio-level 0.25"));

  shell.sim().user_close("pill");
  auto after_close = send_from_thread(0.5);
  const bool returned_after_close = after_close.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned_after_close) shell.sim().pump();
  ASSERT_TRUE(returned_after_close) << "the send waited for the main thread";
  EXPECT_TRUE(after_close.get());
  EXPECT_FALSE(manager.pill_slot()->window) << "the stale handle was cleared from the sending thread";
  // The list still has its one entry from before the close, so the 0.5 was neither delivered nor
  // left in the queue for later.
  EXPECT_THAT(shell.deliveries("main"), ElementsAre("audio-level 0.25")) << "levels to a closed pill are dropped";
}

TEST(EmitToWindow, AFailedSendThroughAStoredWindowReportsTheFrameworksText) {
  Shell shell;
  shell.open("main");
  shell.open("pill");
  shell.store_manager();
  // The main handle is never checked for liveness, so a send through a destroyed main fails.
  ASSERT_TRUE(shell.app().get_window("main")->destroy().ok());
  using wexlor::window_manager::emit_to_window;
  LogCapture capture(LogCapture::all_levels());

  // An event that is not critical gets no second route: the send fails and the open pill hears
  // nothing.
  auto plain = emit_to_window(shell.app(), "main", "info", "x");
  ASSERT_FALSE(plain.ok());
  EXPECT_THAT(shell.events("pill"), IsEmpty());

  // The critical event does reach the pill, yet the caller still gets the error of the failed send
  // through main. This differs from an empty or stale pill slot, where the same kind of event
  // returns success.
  auto critical = emit_to_window(shell.app(), "main", "recording-state-changed", framework::JsonValue("s"));
  ASSERT_FALSE(critical.ok());
  EXPECT_EQ(critical.error_text(), plain.error_text());
  EXPECT_THAT(shell.deliveries("pill"), ElementsAre(R"(recording-state-changed "s")")) << "sent application-wide";

  // The wording belongs to the framework, so it is taken from the result instead of being written
  // out here. The log must carry the same text.
  const std::string& error = plain.error_text();
  // The level depends on the event: the same failure is a DEBUG line for "info" and an ERROR line
  // for a critical event.
  EXPECT_THAT(
      app_lines(capture),
      ElementsAre("[wexlor_app_lib::window_manager][DEBUG] Failed to emit 'info' event to main window: " + error,
                  "[wexlor_app_lib::window_manager][DEBUG] emit_to_window: window='main', "
                  "event='recording-state-changed'",
                  "[wexlor_app_lib::window_manager][ERROR] [FLOW] Failed to emit critical event "
                  "'recording-state-changed' to main window: " +
                      error));
}

// ---- the manager's handles ----

TEST(WindowManagerTest, CreatePicksUpAnExistingMainWindowAndLogsItsSetup) {
  // Starting without a main window is not a failure. The set-up still ends with "result=success",
  // and the missing window shows only in the `main_window_available` value.
  for (bool main_open : {true, false}) {
    Shell shell;
    if (main_open) shell.open("main");
    LogCapture capture(LogCapture::all_levels());
    auto manager = WindowManager::create(shell.app(), wexlor::commands::settings::saved_pill_position(shell.app()));
    EXPECT_EQ(static_cast<bool>(manager.get_main_window()), main_open);
    EXPECT_FALSE(manager.get_pill_window());
    const std::string available = main_open ? "true" : "false";
    EXPECT_THAT(app_lines(capture),
                ElementsAre("[wexlor_app_lib::utils::logger][INFO] Window manager initialization | "
                            "operation=WINDOW_MANAGER_INIT, stage=startup",
                            "[wexlor_app_lib::utils::logger][DEBUG] Window manager setup | main_window_available=" +
                                available + ", pill_window_created=false",
                            "[wexlor_app_lib::utils::logger][INFO] Window manager ready | "
                            "operation=WINDOW_MANAGER_INIT, result=success"));
  }
}

TEST(WindowManagerTest, PillVisibilityAndStaleness) {
  Shell shell;
  auto manager = WindowManager::create(shell.app(), wexlor::commands::settings::saved_pill_position(shell.app()));
  EXPECT_FALSE(manager.is_pill_visible()) << "empty slot";

  auto pill = shell.open("pill");
  manager.set_pill_window(pill);
  EXPECT_FALSE(manager.is_pill_visible()) << "hidden";
  ASSERT_TRUE(pill->show().ok());
  EXPECT_TRUE(manager.is_pill_visible());

  shell.sim().user_close("pill");
  EXPECT_FALSE(manager.is_pill_visible());
  // The visibility check only reads, so a stale handle survives it. Clearing is left to the getter
  // and to the emit path.
  EXPECT_TRUE(manager.pill_slot()->window) << "the visibility check leaves the slot alone";
  LogCapture capture(LogCapture::all_levels());
  // Reading the handle has a side effect: the getter notices the closed window, empties the slot
  // and logs that once.
  EXPECT_FALSE(manager.get_pill_window());
  EXPECT_FALSE(manager.pill_slot()->window);
  EXPECT_THAT(app_lines(capture),
              ElementsAre("[wexlor_app_lib::window_manager][DEBUG] Pill window reference is stale, clearing"));
}

// ---- pill placement ----

TEST(PillPlacement, SavedPositionCountsOnlyAsTwoNumbers) {
  struct Case {
    std::optional<framework::Json> saved;  // none: nothing stored
    framework::LogicalPosition expected;
    std::string line;
  };
  const std::string none = "[wexlor_app_lib::window_manager][INFO] No saved position, using default center-bottom";
  // The default follows from the screen size as x = (width - 120) / 2 and y = height - 70, here
  // (1920 - 120) / 2 = 900 and 1080 - 70 = 1010.
  const framework::LogicalPosition centre{900, 1010};  // on the one 1920 x 1080 screen
  // The value must be an array of exactly two numbers. Anything else counts as not saved instead
  // of raising an error. The numbers themselves are not limited to the screen, so -3 is used as it
  // stands.
  const std::vector<Case> cases = {
      {framework::Json::array({300, 200}),
       {300, 200},
       "[wexlor_app_lib::window_manager][INFO] Using saved pill position: (300, 200)"},
      {framework::Json::array({12.5, -3}),
       {12.5, -3},
       "[wexlor_app_lib::window_manager][INFO] Using saved pill position: (12.5, -3)"},
      {framework::Json::array({10}), centre, none},
      {framework::Json::array({"a", "b"}), centre, none},
      {framework::Json::array({1, 2, 3}), centre, none},
      {framework::Json::array({1, nullptr}), centre, none},
      {framework::Json(nullptr), centre, none},
      {framework::Json{{"x", 1}, {"y", 2}}, centre, none},
      {std::nullopt, centre, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved ? c.saved->dump() : "nothing stored");
    Shell shell;
    shell.open("main");
    // A stored null and a key that was never written are separate cases. The store is filled
    // before the manager is built from the saved position.
    if (c.saved) {
      auto store = shell.app().stores().open("settings");
      ASSERT_TRUE(store.ok());
      (*store)->set("pill_position", *c.saved);
    }
    auto manager = WindowManager::create(shell.app(), wexlor::commands::settings::saved_pill_position(shell.app()));
    LogCapture capture;

    const auto at = manager.get_saved_or_default_position();

    EXPECT_EQ(at.x, c.expected.x);
    EXPECT_EQ(at.y, c.expected.y);
    const auto lines = app_lines(capture);
    ASSERT_FALSE(lines.empty());
    // Just the first line is compared, because it names the choice between saved and default.
    // Further lines from working out the default are left open.
    EXPECT_EQ(lines.front(), c.line);
  }
}

TEST(PillPlacement, CentrePositionFollowsTheScreenOfMainThenThePrimaryThenFallsBack) {
  // Position and size are in logical units, so the scale of 2 does not enter the result: 1440 x
  // 900 gives (660, 830).
  const framework::Monitor wide{"wide", {0, 0}, {1920, 1080}, 1.0};
  const framework::Monitor retina{"retina", {1920, 0}, {1440, 900}, 2.0};
  struct Case {
    std::string name;
    std::vector<framework::Monitor> monitors;
    std::optional<framework::LogicalPosition> main_at;  // none: no main window
    framework::LogicalPosition expected;
    std::vector<std::string> lines;
  };
  // Main at (2000, 100) lies on the second screen, which spans x from 1920 to 3360. The result is
  // still x = 660 and not 2580, because the screen's own origin is not added. Both cases without
  // any screen end at (100, 400), and their log lines differ in "any monitor" and "any monitor
  // info".
  const std::vector<Case> cases = {
      {"main on the second screen",
       {wide, retina},
       framework::LogicalPosition{2000, 100},
       {660, 830},
       {"][INFO] Calculated pill position: (660, 830) on 1440x900 screen"}},
      {"main off every screen",
       {wide, retina},
       framework::LogicalPosition{-5000, -5000},
       {900, 1010},
       {"][WARN] Could not get monitor from main window, trying primary monitor",
        "][INFO] Using primary monitor: (900, 1010) on 1920x1080 screen"}},
      {"no main window",
       {framework::Monitor{"odd", {0, 0}, {1366, 768}, 1.0}},
       std::nullopt,
       {623, 698},
       {"][WARN] Main window not available, using app handle to get primary monitor",
        "][INFO] Using primary monitor (no main window): (623, 698) on 1366x768 screen"}},
      {"main but no screen at all",
       {},
       framework::LogicalPosition{0, 0},
       {100, 400},
       {"][WARN] Could not get monitor from main window, trying primary monitor",
        "][ERROR] Could not get any monitor, using safe defaults"}},
      {"neither main nor a screen",
       {},
       std::nullopt,
       {100, 400},
       {"][WARN] Main window not available, using app handle to get primary monitor",
        "][ERROR] Could not get any monitor info, using safe defaults"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    framework::sim::Options options;
    options.monitors = c.monitors;
    Shell shell(options);
    if (c.main_at) shell.open("main", c.main_at);
    auto manager = WindowManager::create(shell.app(), wexlor::commands::settings::saved_pill_position(shell.app()));
    // Starting the capture after the manager is built keeps its three set-up lines out, which
    // matters because the whole list is compared below.
    LogCapture capture;

    const auto at = manager.calculate_center_position();

    EXPECT_EQ(at.x, c.expected.x);
    EXPECT_EQ(at.y, c.expected.y);
    std::vector<std::string> expected_lines;
    // The table's lines begin with the bracket that closes the log target, so the shared front
    // part is added here without one.
    for (const auto& line : c.lines) expected_lines.push_back("[wexlor_app_lib::window_manager" + line);
    EXPECT_EQ(app_lines(capture), expected_lines);
  }
}

TEST(PillPlacement, StartUpPositionUsesThePrimaryScreensLogicalSize) {
  struct Case {
    std::vector<framework::Monitor> monitors;
    framework::LogicalPosition expected;
    std::string line;
  };
  // The first screen in the list is the primary one: "left" gives (1280 - 120) / 2 = 580 and 1024
  // - 70 = 954, where "r" would give (340, 530). An odd width keeps its half, (1001 - 120) / 2 =
  // 440.5. Without a screen the result equals that of a 1440 x 900 one, so only the log line tells
  // them apart.
  const std::vector<Case> cases = {
      // 2880 x 1800 pixels at scale 2.
      {{framework::Monitor{"retina", {0, 0}, {1440, 900}, 2.0}},
       {660, 830},
       "[wexlor_app_lib][INFO] Calculated default pill position: (660, 830) on 1440x900 screen"},
      // The screen's origin is not added.
      {{framework::Monitor{"left", {-1280, 0}, {1280, 1024}, 1.0}, framework::Monitor{"r", {0, 0}, {800, 600}, 1.0}},
       {580, 954},
       "[wexlor_app_lib][INFO] Calculated default pill position: (580, 954) on 1280x1024 screen"},
      {{framework::Monitor{"half", {0, 0}, {1001, 700}, 1.0}},
       {440.5, 630},
       "[wexlor_app_lib][INFO] Calculated default pill position: (440.5, 630) on 1001x700 screen"},
      {{}, {660, 830}, "[wexlor_app_lib][WARN] Could not get monitor info, using fallback position"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    framework::sim::Options options;
    options.monitors = c.monitors;
    // No window is opened and no manager is created, so this calculation must get by with the app
    // handle alone. Its fallback also differs from the manager's (100, 400).
    Shell shell(options);
    LogCapture capture;
    const auto at = wexlor::window_manager::calculate_default_pill_position(shell.app());
    EXPECT_EQ(at.x, c.expected.x);
    EXPECT_EQ(at.y, c.expected.y);
    EXPECT_THAT(app_lines(capture), ElementsAre(c.line));
  }
}

}  // namespace window_manager_test
