// Delivery of a transcript on a started sim desktop (virtual clock): dictation typed through the
// insertion it is given, the bare wake phrase, and voice actions against a loopback orchestration
// server and the development stand-in, with their toasts, credential handling and delayed reset.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/audio.hpp"
#include "commands/delivery.hpp"
#include "framework/sim.hpp"
#include "framework/store.hpp"
#include "services/action_state.hpp"
#include "services/wake_word.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "support/dev_services_process.hpp"
#include "support/event_stream_server.hpp"
#include "support/shell_app.hpp"
#include "support/sim_app.hpp"
#include "vocabulary/auth.hpp"

namespace delivery_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using wexlor::commands::delivery::DeliveryOptions;
using wexlor::services::action_state::ActionPhase;
using wexlor::services::action_state::ActionStateManager;
using wexlor::services::wake_word::detect_hey_kuv;
using wexlor::services::wake_word::WakeWordResult;
using wexlor::state_machine::RecordingState;
using wexlor::testing::sse;
using wexlor::testing::StreamScript;

namespace auth = wexlor::vocabulary::auth;
namespace delivery = wexlor::commands::delivery;

using Json = nlohmann::ordered_json;

// Stands in for the text-insertion module: answers from a script, records what it was asked.
struct FakeInsertion {
  std::deque<framework::Result<void>> answers;  // then success
  std::vector<std::string> typed;               // every attempt, refused ones included
  std::vector<std::string> copied;
  // The number of paste-error toasts the pages had heard when the clipboard was written.
  std::vector<std::size_t> toasts_at_copy;
};

// A fully started application with helpers to sign in, bring the state to Transcribing and run a
// delivery. Results are read from what the toast page received, from the recording state and from
// the scripted insertion. The insertion record is shared with the callbacks in the options, while
// the clipboard callback also uses this object, so options must not be used after their Shell is
// gone.
class Shell : public wexlor::testing::ShellApp {
 public:
  Shell() : ShellApp(Start::Whole) {}

  std::shared_ptr<ActionStateManager> actions() { return app().try_state<ActionStateManager>(); }
  std::shared_ptr<auth::AuthState> auth_state() { return app().try_state<auth::AuthState>(); }
  RecordingState recording_state() { return wexlor::state::get_recording_state(app()); }
  // A window that does not exist counts as not visible.
  bool visible(const std::string& label) {
    auto record = sim().window(label);
    return record && record->visible;
  }

  // Signs in the way the web app does, so the credentials are in memory, the store and the
  // keychain.
  void sign_in(const std::string& token = "tok-1", const std::string& domain = "acme.wexlor.com") {
    auto signed_in = wexlor::testing::call_command(
        app(), "set_mcp_credentials",
        {{"accessToken", token}, {"userId", "user-7"}, {"businessDomain", domain}, {"businessId", "biz-3"}});
    // A failing ASSERT leaves this helper only; the test that called it carries on with the
    // failure recorded.
    ASSERT_TRUE(signed_in.ok()) << signed_in.error_text();
    sim().pump();
  }

  // A dictation that has been recorded and sent to transcription.
  void record_and_transcribe() {
    // Steps through the states in the order a real recording takes, so that delivery starts from
    // Transcribing.
    for (auto state : {RecordingState::Starting, RecordingState::Recording, RecordingState::Stopping,
                       RecordingState::Transcribing}) {
      wexlor::state::update_recording_state(app(), state, std::nullopt);
    }
    sim().pump();
  }

  // The dictation commands' own options (their toast included) with the insertion faked.
  DeliveryOptions options(const std::string& base_url = "http://127.0.0.1:9") {
    // Starts from the application's real options and replaces just the server address and the two
    // callbacks, so toast texts and time limits under test are the real ones.
    DeliveryOptions out = wexlor::commands::audio::delivery_options();
    out.orchestrator_base_url = base_url;
    // The coroutine reads fake through the closure and not from its own frame, so the options that
    // hold this callback must live as long as the insertion is running.
    out.insert_text = [fake = fake_](framework::App&, std::string text) -> framework::Task<framework::Result<void>> {
      // Noted before the scripted answer is looked at, so a refused attempt is counted too: two
      // Busy answers followed by a success leave three entries.
      fake->typed.push_back(text);
      // An empty script means success, so a test lists only the failures it wants to come first.
      if (fake->answers.empty()) co_return framework::Result<void>();
      auto answer = fake->answers.front();
      fake->answers.pop_front();
      co_return answer;
    };
    out.copy_to_clipboard = [fake = fake_, this](framework::App&, const std::string& text) {
      fake->copied.push_back(text);
      // Captures the order of two effects: 0 here means the text was on the clipboard before the
      // user was told about it.
      fake->toasts_at_copy.push_back(payloads("paste-error").size());
      return framework::Result<void>();
    };
    return out;
  }

  // Runs the delivery task to its end (a delayed reset it starts stays pending).
  void deliver(const std::string& transcript, DeliveryOptions options) {
    // Sets the starting point for action_events(), so events from before the first delivery, such
    // as those of signing in, are left out.
    mark();
    const WakeWordResult result = detect_hey_kuv(transcript);
    auto task = delivery::deliver_transcript(app().shared_from_this(), transcript, result, std::move(options));
    auto handle = app().runtime().spawn(std::move(task));
    ASSERT_TRUE(handle.wait().ok());
    sim().pump();
  }
  // Takes the wake-word result from the test, which allows pairs of transcript and result that do
  // not depend on what the detector makes of the phrase.
  void deliver_result(const std::string& transcript, WakeWordResult result, DeliveryOptions options) {
    mark();
    auto handle = app().runtime().spawn(
        delivery::deliver_transcript(app().shared_from_this(), transcript, result, std::move(options)));
    ASSERT_TRUE(handle.wait().ok());
    sim().pump();
  }

  // Payloads of `event` that reached the toast page, as JSON text.
  std::vector<std::string> payloads(const std::string& event) {
    // Unlike action_events(), this counts from the start of the application. It returns an empty
    // list when there is no toast window.
    std::vector<std::string> out;
    auto record = sim().window("toast");
    if (!record) return out;
    for (const auto& e : record->events) {
      if (e.event == event) out.push_back(e.payload.dump());
    }
    return out;
  }
  // The action events and credential events since the first delivery began, in delivery order.
  std::vector<std::string> action_events() {
    std::vector<std::string> out;
    auto record = sim().window("toast");
    if (!record) return out;
    for (std::size_t i = mark_.value_or(0); i < record->events.size(); ++i) {
      const auto& e = record->events[i];
      // rfind with position 0 can match only at the start, so this tests for the prefix "action-".
      if (e.event.rfind("action-", 0) == 0 || e.event == wexlor::vocabulary::events::kCredentialsChanged) {
        out.push_back(e.event + " " + e.payload.dump());
      }
    }
    return out;
  }

  std::shared_ptr<FakeInsertion> fake() { return fake_; }
  // For tests that spawn the delivery themselves and so do not go through deliver().
  void mark_now() { mark(); }

 private:
  void mark() {
    // The first mark stays, so that action_events() spans all deliveries of a test and not just
    // the last one.
    if (mark_) return;
    auto record = sim().window("toast");
    mark_ = record ? record->events.size() : 0;
  }

  // Optional, because 0 is a valid mark: a toast page that had heard nothing yet still counts as
  // marked.
  std::optional<std::size_t> mark_;
  std::shared_ptr<FakeInsertion> fake_ = std::make_shared<FakeInsertion>();
};

// One server-sent event carrying a piece of the reply text; the pieces of a reply are joined in
// order to form the final text.
std::string delta(const std::string& text) {
  return sse(Json({{"type", "response.output_text.delta"}, {"delta", text}}).dump());
}
// A scripted server reply. Any status other than 200 also switches the body to plain text, so an
// error reply is not presented as an event stream.
StreamScript answers(std::vector<std::string> pieces, int status = 200) {
  StreamScript script;
  script.status = status;
  script.pieces = std::move(pieces);
  if (status != 200) script.content_type = "text/plain";
  return script;
}
// Builds the same "name payload" text that action_events() produces. The ordered JSON type keeps
// step_name before details, which the string comparison relies on.
std::string error_event(const std::string& details) {
  return "action-error " + Json({{"step_name", "Action"}, {"details", details}}).dump();
}

// ---- dictation and the bare phrase ----

TEST(DeliverDictation, TypesAfterAShortPauseThenIdleAndHidesThePill) {
  Shell shell;
  shell.record_and_transcribe();
  // The pill is shown first so that its being hidden at the end proves something.
  ASSERT_TRUE(shell.app().get_window("pill")->show().ok());
  // Spawned directly, because deliver() would wait for the end and the test has to stop the
  // virtual clock inside the pause.
  auto handle = shell.app().runtime().spawn(delivery::deliver_transcript(
      shell.app().shared_from_this(), "Buy oat milk", detect_hey_kuv("Buy oat milk"), shell.options()));
  // Puts the clock 1 ms short of the 50 ms pause: nothing may be typed yet, and the next
  // millisecond must release the text.
  shell.sim().advance(49ms);
  EXPECT_THAT(shell.fake()->typed, IsEmpty());
  shell.sim().advance(1ms);
  ASSERT_TRUE(handle.is_finished());
  EXPECT_THAT(shell.fake()->typed, ElementsAre("Buy oat milk"));
  EXPECT_EQ(shell.recording_state(), RecordingState::Idle);
  EXPECT_FALSE(shell.visible("pill"));
  EXPECT_THAT(shell.payloads("paste-error"), IsEmpty());
}

// The kind of the failure picks the toast; its text is only shown.
TEST(DeliverDictation, InsertionFailuresPickTheirToast) {
  struct Case {
    framework::ErrorKind kind;
    const char* error;
    const char* toast;
  };
  // The second row lacks the word "permission" and still gets the permission toast; the third
  // contains it and does not. Choosing the toast by searching the error text would fail on both.
  const Case cases[] = {
      {framework::ErrorKind::NotAllowed, "No accessibility permission", "Text copied - grant permission to auto-paste"},
      {framework::ErrorKind::NotAllowed, "Not allowed", "Text copied - grant permission to auto-paste"},
      {framework::ErrorKind::Failed, "The user gave no permission", "Paste failed - text in clipboard"},
      {framework::ErrorKind::Failed, "Clipboard unavailable", "Paste failed - text in clipboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Shell shell;
    shell.record_and_transcribe();
    shell.fake()->answers.push_back(framework::err(c.kind, c.error));
    shell.deliver("Some text", shell.options());
    EXPECT_THAT(shell.payloads("paste-error"), ElementsAre(Json(c.toast).dump()));
    EXPECT_TRUE(shell.visible("toast"));
    // A failed insertion ends the dictation like a successful one, so the user can record again.
    EXPECT_EQ(shell.recording_state(), RecordingState::Idle);
    EXPECT_THAT(shell.log_text(), HasSubstr(std::string("Failed to insert text: ") + c.error));
    // The toast was visible just before this and must have gone once 2.5 s have passed.
    shell.sim().advance(2500ms);
    EXPECT_FALSE(shell.visible("toast"));
  }
}

TEST(DeliverDictation, WaitsForARunningInsertionAndTypesAfterIt) {
  Shell shell;
  shell.record_and_transcribe();
  // Two Busy answers and then an empty script: the first two attempts are refused and the third
  // succeeds, with the same text each time. Busy is retried, unlike the failures in the test
  // above, which show their toast.
  shell.fake()->answers = {framework::err(framework::ErrorKind::Busy, "Text insertion already in progress"),
                           framework::err(framework::ErrorKind::Busy, "Text insertion already in progress")};
  shell.deliver("Second dictation", shell.options());
  EXPECT_THAT(shell.fake()->typed, ElementsAre("Second dictation", "Second dictation", "Second dictation"));
  EXPECT_THAT(shell.payloads("paste-error"), IsEmpty());
  EXPECT_THAT(shell.fake()->copied, IsEmpty());
  EXPECT_EQ(shell.recording_state(), RecordingState::Idle);
}

TEST(DeliverDictation, AnInsertionThatNeverFreesPutsTheTextOnTheClipboardBeforeTheToast) {
  Shell shell;
  shell.record_and_transcribe();
  // More refusals than the wait can use up. If the script ran dry within the limit, the next
  // attempt would succeed and the clipboard path would not be reached.
  for (int i = 0; i < 100; ++i)
    shell.fake()->answers.push_back(framework::err(framework::ErrorKind::Busy, "Text insertion already in progress"));
  const auto started = framework::Clock::now();
  shell.deliver("Lost no more", shell.options());
  EXPECT_GE(framework::Clock::now() - started, 3s);  // the wait is bounded by the options' limit
  EXPECT_LT(framework::Clock::now() - started, 4s);
  EXPECT_THAT(shell.fake()->copied, ElementsAre("Lost no more"));
  // Zero toasts at the time of the copy. The toast says the text is in the clipboard, so the copy
  // has to come first for that to be true.
  EXPECT_THAT(shell.fake()->toasts_at_copy, ElementsAre(0u));
  EXPECT_THAT(shell.payloads("paste-error"), ElementsAre(Json("Paste failed - text in clipboard").dump()));
  EXPECT_EQ(shell.recording_state(), RecordingState::Idle);
}

TEST(DeliverDictation, TheBuildsOwnClipboardCopyReachesThePlatformClipboard) {
  Shell shell;
  shell.record_and_transcribe();
  for (int i = 0; i < 100; ++i)
    shell.fake()->answers.push_back(framework::err(framework::ErrorKind::Busy, "Text insertion already in progress"));
  DeliveryOptions options = shell.options();
  // Puts back the real clipboard callback alone; the insertion stays scripted as busy, which
  // forces delivery to use it.
  options.copy_to_clipboard = delivery::default_options().copy_to_clipboard;
  shell.deliver("On the clipboard", options);
  EXPECT_EQ(shell.sim().clipboard().content(), std::optional<std::string>("On the clipboard"));
}

TEST(DeliverDictation, TwoDictationsAtOnceAreBothTypedByTheRealInsertion) {
  Shell shell;
  // The real insertion is used from here on, and without this grant the test would exercise a
  // permission failure instead of two competing pastes.
  shell.sim().permissions().set_granted(framework::sim::SimPermissions::Grant::Accessibility, true);
  shell.record_and_transcribe();
  shell.mark_now();
  auto first = shell.app().runtime().spawn(delivery::deliver_transcript(shell.app().shared_from_this(), "First words",
                                                                        detect_hey_kuv("First words"),
                                                                        wexlor::commands::audio::delivery_options()));
  // Spawned before the first is waited for, so both deliveries are pending together and have to
  // take turns with the insertion.
  auto second = shell.app().runtime().spawn(delivery::deliver_transcript(shell.app().shared_from_this(), "Second words",
                                                                         detect_hey_kuv("Second words"),
                                                                         wexlor::commands::audio::delivery_options()));
  ASSERT_TRUE(first.wait().ok());
  ASSERT_TRUE(second.wait().ok());
  shell.sim().settle();
  // Both pastes were sent, the second after the first; nothing was reported lost.
  const auto keys = shell.sim().keyboard().events();
  // Each paste shows up as one press of Insert, so two presses mean that both texts were sent.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), framework::KeyEvent{"Insert", framework::KeyAction::Press}), 2);
  EXPECT_EQ(shell.sim().clipboard().content(), std::optional<std::string>("Second words"));
  EXPECT_THAT(shell.payloads("paste-error"), IsEmpty());
  EXPECT_EQ(shell.recording_state(), RecordingState::Idle);
}

// The focus left for no window, or for this application's own, while the words were transcribed:
// the real insertion sends no key, and the user is told the text waits on the clipboard.
TEST(DeliverDictation, APasteThatWouldReachNoOtherApplicationShowsThePasteFailedToast) {
  for (auto target : {framework::PasteTarget::NoWindow, framework::PasteTarget::OwnWindow}) {
    Shell shell;
    shell.sim().permissions().set_granted(framework::sim::SimPermissions::Grant::Accessibility, true);
    // Set before the delivery starts, so the insertion finds no other application to paste into
    // when it looks.
    shell.sim().keyboard().set_paste_target(target);
    shell.record_and_transcribe();
    shell.deliver("Words for nobody", wexlor::commands::audio::delivery_options());
    const auto name = static_cast<int>(target);
    EXPECT_TRUE(shell.visible("toast")) << name;
    // Two toasts in this order. The second text is the one delivery shows for a failed insertion,
    // as the scripted failures above show; the first appears only with the real insertion.
    EXPECT_THAT(shell.payloads("paste-error"), ElementsAre(Json("Paste failed - copied to clipboard").dump(),
                                                           Json("Paste failed - text in clipboard").dump()))
        << name;
    EXPECT_EQ(shell.sim().clipboard().content(), std::optional<std::string>("Words for nobody")) << name;
    // Counts attempts and not just delivered keys, so this rules out a key press that was tried
    // and failed.
    EXPECT_EQ(shell.sim().keyboard().send_attempts(), 0U) << name;
    EXPECT_EQ(shell.recording_state(), RecordingState::Idle) << name;
  }
}

// A push-to-talk press made while the text was on its way records nothing, and the paste waits
// for its release: a hold longer than the 10 s that other keys get must not turn the text into
// one left on the clipboard.
TEST(DeliverDictation, APushToTalkHoldDuringThePasteIsWaitedOutHoweverLong) {
  Shell shell;
  shell.sim().permissions().set_granted(framework::sim::SimPermissions::Grant::Accessibility, true);
  shell.record_and_transcribe();
  shell.mark_now();
  auto held = shell.app().try_state<wexlor::state::AppState>()->ptt_key_held;
  // The flag marks the held key as push-to-talk, while hold_keys below makes the simulated
  // keyboard report it as down. Both are in place before delivery starts, since the paste decides
  // from them how long to wait.
  held->store(true);
  const auto before = framework::Clock::now();
  shell.sim().keyboard().hold_keys(before + 15s);
  auto handle = shell.app().runtime().spawn(delivery::deliver_transcript(
      shell.app().shared_from_this(), "Typed after the hold", detect_hey_kuv("Typed after the hold"),
      wexlor::commands::audio::delivery_options()));
  ASSERT_TRUE(handle.wait().ok());
  shell.sim().settle();
  held->store(false);
  // The delivery cannot have ended before the keys were released; together with the single Insert
  // press below, this shows that the paste waited instead of giving up.
  EXPECT_GE(framework::Clock::now() - before, 15s);
  const auto keys = shell.sim().keyboard().events();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), framework::KeyEvent{"Insert", framework::KeyAction::Press}), 1);
  EXPECT_THAT(shell.payloads("paste-error"), IsEmpty());
  EXPECT_EQ(shell.sim().clipboard().content(), std::optional<std::string>("Typed after the hold"));
  EXPECT_EQ(shell.recording_state(), RecordingState::Idle);
}

// A cancel that came after the transcript arrived (while delivery waits its short pause): nothing
// is typed and the state the cancel set is left alone.
TEST(DeliverDictation, ACancelledDictationTypesNothing) {
  Shell shell;
  shell.record_and_transcribe();
  auto handle = shell.app().runtime().spawn(delivery::deliver_transcript(
      shell.app().shared_from_this(), "Never typed", detect_hey_kuv("Never typed"), shell.options()));
  // 20 ms is inside the 50 ms pause, so the cancel arrives after delivery has begun and before
  // anything is typed.
  shell.sim().advance(20ms);
  shell.app().try_state<wexlor::state::AppState>()->cancel_requested->store(true);
  wexlor::state::update_recording_state(shell.app(), RecordingState::Error, std::string("Transcription cancelled"));
  wexlor::state::update_recording_state(shell.app(), RecordingState::Idle, std::nullopt);
  // Brings the total to 120 ms, well past the pause, so an insertion that was still going to
  // happen would have happened by now.
  shell.sim().advance(100ms);
  ASSERT_TRUE(handle.is_finished());
  EXPECT_THAT(shell.fake()->typed, IsEmpty());
  EXPECT_THAT(shell.fake()->copied, IsEmpty());
  EXPECT_THAT(shell.payloads("paste-error"), IsEmpty());
  EXPECT_EQ(shell.recording_state(), RecordingState::Idle);
}

// The dictation's own end (Idle, the pill hidden) belongs to its recording: a recording begun
// while the text was being inserted keeps its state and its pill.
TEST(DeliverDictation, ItsEndLeavesARecordingBegunDuringTheInsertionAlone) {
  Shell shell;
  shell.record_and_transcribe();
  auto options = shell.options();
  // Moves the application into a new recording from inside the insertion, which guarantees that
  // the new recording begins after delivery started and before it finishes.
  options.insert_text = [&shell](framework::App& app, std::string) -> framework::Task<framework::Result<void>> {
    for (auto to : {RecordingState::Idle, RecordingState::Starting, RecordingState::Recording}) {
      wexlor::state::update_recording_state(app, to, std::nullopt);
    }
    (void)app.get_window("pill")->show();
    (void)shell;
    co_return framework::Result<void>();
  };
  shell.deliver("Typed while the next one starts", options);
  // An unconditional reset to Idle at the end of the delivery would break this, and hiding the
  // pill would break the next line.
  EXPECT_EQ(shell.recording_state(), RecordingState::Recording);
  EXPECT_TRUE(shell.visible("pill"));
}

// A fault inside the delivery would leave Transcribing, which the shortcut ignores for good: it
// ends in Error with the fault shown, and Idle three seconds later.
TEST(DeliverDictation, AFaultInsideTheDeliveryEndsInErrorAndThenIdle) {
  Shell shell;
  shell.record_and_transcribe();
  auto options = shell.options();
  options.insert_text = [](framework::App&, std::string) -> framework::Task<framework::Result<void>> {
    // Thrown inside the task: the co_return below is not reached, but it makes the lambda a
    // coroutine. Without it the exception would leave the call itself instead of the running task.
    throw std::runtime_error("the insertion broke");
    co_return framework::Result<void>();
  };
  // deliver() also asserts that the task ended well, so the fault must be handled within the
  // delivery and not escape from it.
  shell.deliver("Some text", options);
  EXPECT_EQ(shell.recording_state(), RecordingState::Error);
  EXPECT_THAT(shell.payloads("paste-error"), ElementsAre(Json("Delivery failed").dump()));
  EXPECT_THAT(shell.log_text(), HasSubstr("Delivery failed: the insertion broke"));
  shell.sim().advance(delivery::kResetDelay);
  EXPECT_EQ(shell.recording_state(), RecordingState::Idle);
}

TEST(DeliverBarePhrase, ShowsTheHintAndRunsNoAction) {
  Shell shell;
  wexlor::testing::EventStreamServer server;
  // A wake phrase with no command and one followed by blanks alone are treated alike, each giving
  // the hint once.
  for (const WakeWordResult& result : {WakeWordResult{true, std::nullopt}, WakeWordResult{true, "   "}}) {
    shell.record_and_transcribe();
    ASSERT_TRUE(shell.app().get_window("pill")->show().ok());
    // The options point at a live server, so an action started by mistake would leave a request
    // body there for the last check to find.
    shell.deliver_result("Hey Kuv", result, shell.options(server.base_url()));
    EXPECT_EQ(shell.recording_state(), RecordingState::Idle);
    EXPECT_FALSE(shell.visible("pill"));
  }
  EXPECT_THAT(shell.payloads("info"), ElementsAre(Json("Please provide a command after 'Hey Kuv'").dump(),
                                                  Json("Please provide a command after 'Hey Kuv'").dump()));
  EXPECT_THAT(shell.action_events(), IsEmpty());
  EXPECT_THAT(shell.fake()->typed, IsEmpty());
  EXPECT_THAT(server.bodies(), IsEmpty());
}

// ---- voice actions ----

TEST(DeliverAction, ASuccessfulActionCompletesThenResetsThreeSecondsLater) {
  Shell shell;
  shell.sign_in();
  wexlor::testing::EventStreamServer server;
  // Two pieces, "Milk " and "added", must come out as the single completion text "Milk added".
  server.set_script(answers({delta("Milk "), delta("added")}));
  shell.record_and_transcribe();
  shell.deliver("Hey Kuv, add milk", shell.options(server.base_url()));

  EXPECT_THAT(shell.action_events(),
              ElementsAre(R"(action-started "Working on it")", R"(action-complete "Milk added")"));
  EXPECT_THAT(shell.log_text(), HasSubstr("[ACTION] Flow completed successfully: Milk added"));
  // The request carries the command without the wake phrase.
  EXPECT_THAT(server.bodies(), ElementsAre(HasSubstr(R"("query":"add milk")")));
  // The finished action keeps this state until the delayed reset, which leaves time for its result
  // to be shown.
  EXPECT_EQ(shell.recording_state(), RecordingState::ExecutingAction);
  EXPECT_TRUE(shell.visible("toast"));
  EXPECT_TRUE(shell.actions()->get_phase() == ActionPhase::complete("Milk added"));

  // Stops 1 ms before the 3 s are up; the next millisecond must bring the state, the toast and the
  // action phase back together.
  shell.sim().advance(2999ms);
  EXPECT_EQ(shell.recording_state(), RecordingState::ExecutingAction);
  shell.sim().advance(1ms);
  EXPECT_EQ(shell.recording_state(), RecordingState::Idle);
  EXPECT_FALSE(shell.visible("toast"));
  EXPECT_EQ(shell.actions()->get_phase(), ActionPhase::idle());
  EXPECT_THAT(shell.fake()->typed, IsEmpty());
}

// cancel_action ends the running request at once (it once ran on to the 30 s limit), and the
// reset follows three seconds later.
TEST(DeliverAction, ACancelEndsTheRunningRequestAtOnce) {
  Shell shell;
  shell.sign_in();
  wexlor::testing::EventStreamServer server;
  // A tool starts, then the service goes silent: the reader waits for the next chunk.
  StreamScript script =
      answers({sse(Json({{"type", "response.mcp_call.in_progress"}, {"call", {{"name", "createTask"}}}}).dump())});
  // The server keeps the connection open after the tool event. The 60 s are longer than the test
  // waits, so the stream cannot end by itself and pass for a cancel.
  script.end = StreamScript::End::Hold;
  script.hold = 60s;
  server.set_script(script);
  shell.record_and_transcribe();
  auto handle = shell.app().runtime().spawn(
      delivery::deliver_transcript(shell.app().shared_from_this(), "Hey Kuv, add milk",
                                   detect_hey_kuv("Hey Kuv, add milk"), shell.options(server.base_url())));
  // Polls in real time, because the loopback server does not follow the virtual clock. 2000 rounds
  // of 10 ms give about 20 s, less than the 30 s request limit, so a request that merely timed out
  // would not satisfy the check.
  const auto until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      shell.sim().pump();
      std::this_thread::sleep_for(10ms);
    }
    return done();
  };
  // The cancel is sent only once the tool has been seen to start, so that it meets a request in
  // flight and not one still being set up.
  ASSERT_TRUE(until([&] { return shell.actions()->get_phase().kind == ActionPhase::Kind::ExecutingTool; }))
      << "the tool never started";
  ASSERT_TRUE(wexlor::testing::call_command(shell.app(), "cancel_action").ok());
  EXPECT_TRUE(until([&] { return handle.is_finished(); })) << "the request ran on after the cancel";
  // A cancelled action ends in the Error phase and goes through the same delayed reset as a failed
  // one.
  EXPECT_EQ(shell.actions()->get_phase().kind, ActionPhase::Kind::Error);
  shell.sim().advance(delivery::kResetDelay);
  EXPECT_EQ(shell.recording_state(), RecordingState::Idle);
}

TEST(DeliverAction, CredentialsThatCannotBeUsedSendNoRequest) {
  struct Case {
    const char* name;
    bool signed_in;
    const char* domain;
    const char* text;
  };
  const Case cases[] = {
      {"signed out meanwhile", false, "", "Not logged in. Please log in to Wexlor first."},
      {"an empty business domain", true, "", "Login session invalid. Please log in to Wexlor again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    // Sets the tokens in memory directly, since the case needs a session that has a token but an
    // empty business domain.
    if (c.signed_in) shell.auth_state()->set_tokens({"tok", "user", std::string(c.domain), std::nullopt});
    wexlor::testing::EventStreamServer server;
    shell.record_and_transcribe();
    shell.deliver("Hey Kuv, add milk", shell.options(server.base_url()));
    // The start is announced before the credentials are checked, so the page sees action-started
    // even though no request follows.
    EXPECT_THAT(shell.action_events(), ElementsAre(R"(action-started "Working on it")", error_event(c.text)));
    EXPECT_TRUE(shell.visible("toast"));
    EXPECT_THAT(server.bodies(), IsEmpty());
    shell.sim().advance(3s);
    EXPECT_EQ(shell.recording_state(), RecordingState::Idle);
    EXPECT_FALSE(shell.visible("toast"));
  }
}

TEST(DeliverAction, ARejectionClearsTheCredentialsEverywhere) {
  Shell shell;
  shell.sign_in("stale-token");
  wexlor::testing::EventStreamServer server;
  // Status 401 is the rejection that ends the session; the next test shows that 404 and 500 do
  // not.
  server.set_script(answers({"expired"}, 401));
  shell.record_and_transcribe();
  shell.deliver("Hey Kuv, add milk", shell.options(server.base_url()));

  // The order is part of the check: the failure first, then the change of credentials, and last
  // the request to log in again, which therefore comes after the old session is gone.
  EXPECT_THAT(shell.action_events(),
              ElementsAre(R"(action-started "Working on it")", error_event("Authentication failed"),
                          "mcp-credentials-changed false", error_event("Session expired. Please re-login to Wexlor.")));
  EXPECT_EQ(shell.auth_state()->get_tokens(), auth::AuthTokens{});
  // Signing in put the credentials in memory, in the store and in the keychain, so each place is
  // checked: a copy left behind could bring the rejected session back.
  auto store = shell.app().stores().open("auth");
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE((*store)->get("user_id").has_value());
  EXPECT_FALSE((*store)->get("business_domain").has_value());
  EXPECT_FALSE(shell.sim().keychain().secret(auth::access_token_item(shell.app())).has_value());
  EXPECT_THAT(shell.log_text(), HasSubstr("[ACTION] Flow failed: Auth error: expired"));
  EXPECT_THAT(shell.log_text(), ::testing::Not(HasSubstr("stale-token")));  // the token is never logged

  shell.sim().advance(3s);
  EXPECT_EQ(shell.recording_state(), RecordingState::Idle);
  EXPECT_FALSE(shell.visible("toast"));
}

TEST(DeliverAction, OtherServiceFailuresKeepTheCredentials) {
  // Failures that say nothing about the token must not sign the user out, so memory and keychain
  // still hold the session and no credentials event is sent.
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    Shell shell;
    shell.sign_in();
    wexlor::testing::EventStreamServer server;
    server.set_script(answers({"nope"}, status));
    shell.record_and_transcribe();
    shell.deliver("Hey Kuv, add milk", shell.options(server.base_url()));
    EXPECT_TRUE(auth::is_signed_in(shell.auth_state()->get_tokens()));
    EXPECT_FALSE(shell.sim().keychain().secret(auth::access_token_item(shell.app())) == std::nullopt);
    EXPECT_THAT(shell.action_events(), ::testing::Not(::testing::Contains("mcp-credentials-changed false")));
  }
}

TEST(DeliverAction, TheDelayedResetLeavesANewerRecordingAlone) {
  Shell shell;
  shell.sign_in();
  wexlor::testing::EventStreamServer server;
  server.set_script(answers({delta("Done quickly")}));
  shell.record_and_transcribe();
  shell.deliver("Hey Kuv, add milk", shell.options(server.base_url()));
  ASSERT_EQ(shell.recording_state(), RecordingState::ExecutingAction);

  // Within the three seconds the state is brought back to Idle (a cancel does that) and the user
  // starts a new dictation.
  shell.sim().advance(1s);
  // Goes through Idle because the finished action still holds ExecutingAction at this point.
  wexlor::state::update_recording_state(shell.app(), RecordingState::Idle, std::string("cancelled"));
  wexlor::state::update_recording_state(shell.app(), RecordingState::Starting, std::nullopt);
  wexlor::state::update_recording_state(shell.app(), RecordingState::Recording, std::nullopt);
  ASSERT_TRUE(shell.app().get_window("toast")->show().ok());

  // One second has passed already, so this reaches the 3 s at which the reset of the earlier
  // action falls due.
  shell.sim().advance(2s);
  // The reset has to look at the current state when it fires: setting Idle blindly would end the
  // new recording, and the toast shown above would vanish with it.
  EXPECT_EQ(shell.recording_state(), RecordingState::Recording);
  EXPECT_TRUE(shell.visible("toast"));
  // The finished action itself is still cleared.
  EXPECT_EQ(shell.actions()->get_phase(), ActionPhase::idle());
}

TEST(DeliverAction, FromTranscriptToCompletionAgainstTheStandIn) {
  // A separate server process, so this test covers the whole path over HTTP. The short pause keeps
  // the run quick.
  wexlor::testing::DevServicesProcess stand_in({"--orchestration-pause-ms=10"});
  ASSERT_TRUE(stand_in.started()) << stand_in.output();
  Shell shell;
  shell.sign_in();
  shell.record_and_transcribe();
  shell.deliver("Hey Kuv, remind me to call Sam", shell.options(stand_in.address("orchestration")));
  EXPECT_THAT(shell.action_events(),
              ElementsAre(R"(action-started "Working on it")", R"(action-tool {"tool_name":"createTask"})",
                          R"(action-tool-done {"tool_name":"createTask"})",
                          R"(action-complete "I added \"remind me to call Sam\" to your tasks.")"));
  // The server prints the user and business domain it received, which shows that the values from
  // sign_in() travelled with the request.
  EXPECT_THAT(stand_in.output(), HasSubstr("user-7@acme.wexlor.com: remind me to call Sam"));
}

}  // namespace delivery_test
