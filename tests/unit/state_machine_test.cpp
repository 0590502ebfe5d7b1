/*
 * Checks the recording state machine against a table of transitions written out here, and checks
 * the log records that each kind of change leaves behind. A helper walks a fresh state holder to
 * the wanted starting state; the test then makes one request and looks at the result, the state or
 * the records. Changes go through transition_with_fallback, except in the last test, which forces
 * the machine directly. Log tests have to create their capture before the first change they want
 * to read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "state_machine.hpp"
#include "support/log_capture.hpp"

namespace state_machine_test {

using wexlor::state_machine::kAllRecordingStates;
using wexlor::state_machine::log_name;
using wexlor::state_machine::RecordingState;
using wexlor::state_machine::UnifiedRecordingState;
using wexlor::testing::LogCapture;

using S = RecordingState;

// Brings a fresh state holder to `target` along allowed edges (Error by forcing).
void reach(UnifiedRecordingState& state, S target) {
  // The steps to take from Idle, in order; Idle itself needs none. Each path has to follow the
  // transition table, so a change to the table may call for a change here.
  static const std::map<S, std::vector<S>> paths{
      {S::Idle, {}},
      {S::Starting, {S::Starting}},
      {S::Recording, {S::Starting, S::Recording}},
      {S::Stopping, {S::Starting, S::Recording, S::Stopping}},
      {S::Transcribing, {S::Starting, S::Recording, S::Stopping, S::Transcribing}},
      {S::ExecutingAction, {S::Starting, S::Recording, S::Stopping, S::Transcribing, S::ExecutingAction}},
      {S::Error, {S::Error}},
  };
  // A failed ASSERT returns from this helper only, not from the test that called it.
  for (S step : paths.at(target)) ASSERT_TRUE(state.transition_with_fallback(step, std::nullopt).ok());
  ASSERT_EQ(state.current(), target);
}

// Refused leaves the state as it was. Allowed and Forced both reach the requested state, and the
// transition test checks them alike; they differ in the records they write.
enum class Outcome { Allowed, Refused, Forced };

// The records written since `from` (an index into the capture), without the date and time prefix.
std::vector<std::string> records_since(const LogCapture& capture, std::size_t from) {
  std::vector<std::string> out;
  const auto lines = capture.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    // The match begins at the bracket that closes the field before the target. The cut starts one
    // character later and leaves out the last character of the line: with a match at 20 in a line
    // of 60, it takes the 38 characters from 21 to 58. Lines without this target are skipped.
    const auto target = lines[i].find("][wexlor_app_lib");
    if (target != std::string::npos) out.push_back(lines[i].substr(target + 1, lines[i].size() - target - 2));
  }
  return out;
}

// Every pair, with and without an error text: allowed by the table, forced for recovery, or refused.
TEST(RecordingStateMachine, EveryTransitionWithAndWithoutErrorText) {
  // Written out again here and not taken from the machine, so an edge changed there by mistake is
  // noticed. A state without a row makes at() throw, so a new state needs a row before this test
  // can pass.
  const std::map<S, std::vector<S>> table{
      {S::Idle, {S::Starting, S::Error}},
      {S::Starting, {S::Idle, S::Recording, S::Error}},
      {S::Recording, {S::Stopping, S::Error}},
      {S::Stopping, {S::Idle, S::Transcribing, S::Error}},
      {S::Transcribing, {S::Idle, S::ExecutingAction, S::Error}},
      {S::ExecutingAction, {S::Idle, S::Error}},
      {S::Error, {S::Idle}},
  };
  for (bool with_text : {false, true}) {
    for (S from : kAllRecordingStates) {
      for (S to : kAllRecordingStates) {
        const auto& allowed = table.at(from);
        Outcome expected;
        // Asking for the current state succeeds too, although no row lists its own state.
        if (from == to || std::find(allowed.begin(), allowed.end(), to) != allowed.end()) {
          expected = Outcome::Allowed;
        } else if (to == S::Error || (to == S::Idle && (from == S::Error || with_text))) {
          // With the table above only Recording to Idle with a text gets here: Idle is listed in
          // the other rows, apart from its own, and Error is listed in every row but its own.
          expected = Outcome::Forced;
        } else {
          expected = Outcome::Refused;
        }
        // A fresh holder for each pair, so that no earlier result affects the next one.
        UnifiedRecordingState state;
        reach(state, from);
        auto result = state.transition_with_fallback(to, with_text ? std::optional<std::string>("boom") : std::nullopt);
        const std::string where =
            std::string(log_name(from)) + " -> " + std::string(log_name(to)) + (with_text ? " (with text)" : "");
        if (expected == Outcome::Refused) {
          ASSERT_FALSE(result.ok()) << where;
          EXPECT_EQ(result.error_text(),
                    "Cannot transition from " + std::string(log_name(from)) + " to " + std::string(log_name(to)));
          // A refusal must leave the state untouched, not merely report an error.
          EXPECT_EQ(state.current(), from) << where;
        } else {
          ASSERT_TRUE(result.ok()) << where;
          EXPECT_EQ(*result, to) << where;
          EXPECT_EQ(state.current(), to) << where;
        }
      }
    }
  }
}

TEST(RecordingStateMachine, PageAndLogNames) {
  // Listed in the order of kAllRecordingStates, because the loop pairs the two by position. The
  // page name differs from the log name only in its first letter, as in ExecutingAction and
  // executingAction.
  const std::vector<std::pair<const char*, const char*>> expected{
      {"Idle", "idle"},         {"Starting", "starting"},         {"Recording", "recording"},
      {"Stopping", "stopping"}, {"Transcribing", "transcribing"}, {"ExecutingAction", "executingAction"},
      {"Error", "error"}};
  std::size_t i = 0;
  for (S s : kAllRecordingStates) {
    EXPECT_EQ(log_name(s), expected[i].first);
    EXPECT_EQ(wexlor::state_machine::page_name(s), expected[i].second);
    ++i;
  }
}

// The records of one change, whole and in order: the machine's [FLOW] lines, the holder's debug line
// with the optional error text, and the forcing lines of a recovery.
TEST(RecordingStateMachine, EachKindOfChangeWritesItsRecordsInOrder) {
  // One change and the records expected from it. The records leading up to the starting state are
  // not part of the list.
  struct Case {
    S from;
    S to;
    std::optional<std::string> error;
    std::vector<std::string> records;
  };
  // The two log targets: the first marks what the machine writes, the second what the holder
  // around it adds. In the cases below the second appears only after the table has refused a
  // request.
  const std::string m = "[wexlor_app_lib::state_machine]";
  const std::string a = "[wexlor_app_lib]";
  const std::vector<Case> cases{
      // Refused by the table but forced: an Idle request that carries an error text.
      {S::Recording,
       S::Idle,
       "Microphone lost",
       {m + "[INFO] [FLOW] Attempting state transition: Recording -> Idle",
        m + "[ERROR] [FLOW] State transition INVALID: Recording -> Idle",
        a + "[DEBUG] update_recording_state: Recording -> Idle, error: \"Microphone lost\"",
        a + "[WARN] Will force state transition from Recording to Idle for recovery",
        m + "[WARN] [FLOW] FORCE setting state from Recording to Idle (bypassing validation)",
        m + "[ERROR] [FLOW] WARNING: Forced transition Recording -> Idle would normally be INVALID"}},
      // The same request without a text is blocked; the debug line says the text is absent.
      {S::Recording,
       S::Idle,
       std::nullopt,
       {m + "[INFO] [FLOW] Attempting state transition: Recording -> Idle",
        m + "[ERROR] [FLOW] State transition INVALID: Recording -> Idle",
        a + "[DEBUG] update_recording_state: Recording -> Idle, error: null",
        a + "[ERROR] Invalid state transition from Recording to Idle - transition blocked"}},
      // A present text is quoted with its quotes escaped, an empty one still shows as present.
      {S::Error,
       S::Starting,
       "say \"hi\"",
       {m + "[INFO] [FLOW] Attempting state transition: Error -> Starting",
        m + "[ERROR] [FLOW] State transition INVALID: Error -> Starting",
        a + "[DEBUG] update_recording_state: Error -> Starting, error: \"say \\\"hi\\\"\"",
        a + "[ERROR] Invalid state transition from Error to Starting - transition blocked"}},
      {S::Stopping,
       S::Recording,
       "",
       {m + "[INFO] [FLOW] Attempting state transition: Stopping -> Recording",
        m + "[ERROR] [FLOW] State transition INVALID: Stopping -> Recording",
        a + "[DEBUG] update_recording_state: Stopping -> Recording, error: \"\"",
        a + "[ERROR] Invalid state transition from Stopping to Recording - transition blocked"}},
      // Leaving Error is a recovery the table allows: no forcing, one warning.
      {S::Error,
       S::Idle,
       std::nullopt,
       {m + "[INFO] [FLOW] Attempting state transition: Error -> Idle",
        m + "[INFO] [FLOW] State transition VALID: Error -> Idle",
        m + "[WARN] [FLOW] Recovering from error state to Idle"}},
      {S::Error,
       S::Error,
       "again",
       {m + "[INFO] [FLOW] Attempting state transition: Error -> Error",
        m + "[INFO] [FLOW] State transition VALID: Error -> Error",
        m + "[WARN] [FLOW] Recovering from error state to Error"}},
      {S::Starting,
       S::Error,
       "No microphone",
       {m + "[INFO] [FLOW] Attempting state transition: Starting -> Error",
        m + "[INFO] [FLOW] State transition VALID: Starting -> Error",
        m + "[ERROR] [FLOW] Entered error state from Starting"}},
      {S::Transcribing,
       S::Idle,
       std::nullopt,
       {m + "[INFO] [FLOW] Attempting state transition: Transcribing -> Idle",
        m + "[INFO] [FLOW] State transition VALID: Transcribing -> Idle",
        m + "[INFO] [FLOW] Completed transcription flow (voice-to-text), now idle"}},
      {S::Transcribing,
       S::ExecutingAction,
       std::nullopt,
       {m + "[INFO] [FLOW] Attempting state transition: Transcribing -> ExecutingAction",
        m + "[INFO] [FLOW] State transition VALID: Transcribing -> ExecutingAction",
        m + "[INFO] [FLOW] Starting action execution (voice-to-action)"}},
      {S::ExecutingAction,
       S::Idle,
       std::nullopt,
       {m + "[INFO] [FLOW] Attempting state transition: ExecutingAction -> Idle",
        m + "[INFO] [FLOW] State transition VALID: ExecutingAction -> Idle",
        m + "[INFO] [FLOW] Action execution complete, now idle"}},
      // A plain change writes only its two lines.
      {S::Recording,
       S::Stopping,
       std::nullopt,
       {m + "[INFO] [FLOW] Attempting state transition: Recording -> Stopping",
        m + "[INFO] [FLOW] State transition VALID: Recording -> Stopping"}},
  };
  // Captures every level, since the holder's line about a refused request is written at debug
  // level.
  LogCapture capture(LogCapture::all_levels());
  ASSERT_TRUE(capture.installed());
  for (const auto& c : cases) {
    UnifiedRecordingState state;
    reach(state, c.from);
    // Taken after reach, so the records of the steps that led to the starting state are left out
    // of the comparison.
    const auto before = capture.lines().size();
    (void)state.transition_with_fallback(c.to, c.error);
    // Compares number, order and full text, so an extra record fails the case just as a missing
    // one does.
    EXPECT_THAT(records_since(capture, before), ::testing::ElementsAreArray(c.records))
        << log_name(c.from) << " -> " << log_name(c.to) << " error " << c.error.value_or("(absent)");
  }
}

// Forcing bypasses the table; only a transition the table refuses carries the second line.
TEST(RecordingStateMachine, ForcingLogsWhetherTheTableWouldHaveRefused) {
  LogCapture capture(LogCapture::all_levels());
  ASSERT_TRUE(capture.installed());
  // Used without the holder, so only the machine's own records are expected. It starts in Idle, as
  // the first expected record shows.
  wexlor::state_machine::RecordingStateMachine machine;
  // Idle to Transcribing is not in the table, so this call writes the warning and the error line.
  // Transcribing to Error is in the table, so the next call writes the warning alone.
  machine.force_state(S::Transcribing);
  machine.force_state(S::Error);
  EXPECT_EQ(machine.machine_state(), S::Error);
  const std::string m = "[wexlor_app_lib::state_machine]";
  // Starts at 0 to take in everything since the capture began, so a record written while the
  // machine is created would fail the test too.
  EXPECT_THAT(records_since(capture, 0),
              ::testing::ElementsAre(
                  m + "[WARN] [FLOW] FORCE setting state from Idle to Transcribing (bypassing validation)",
                  m + "[ERROR] [FLOW] WARNING: Forced transition Idle -> Transcribing would normally be INVALID",
                  m + "[WARN] [FLOW] FORCE setting state from Transcribing to Error (bypassing validation)"));
}

}  // namespace state_machine_test
