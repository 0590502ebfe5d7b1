#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "state_machine.hpp"

using wexlor::state_machine::kAllRecordingStates;
using wexlor::state_machine::log_name;
using wexlor::state_machine::RecordingState;
using wexlor::state_machine::UnifiedRecordingState;

namespace {

using S = RecordingState;

// Brings a fresh state holder to `target` along allowed edges (Error by forcing).
void reach(UnifiedRecordingState& state, S target) {
  static const std::map<S, std::vector<S>> paths{
      {S::Idle, {}},
      {S::Starting, {S::Starting}},
      {S::Recording, {S::Starting, S::Recording}},
      {S::Stopping, {S::Starting, S::Recording, S::Stopping}},
      {S::Transcribing, {S::Starting, S::Recording, S::Stopping, S::Transcribing}},
      {S::ExecutingAction, {S::Starting, S::Recording, S::Stopping, S::Transcribing, S::ExecutingAction}},
      {S::Error, {S::Error}},
  };
  for (S step : paths.at(target)) ASSERT_TRUE(state.transition_with_fallback(step, std::nullopt).ok());
  ASSERT_EQ(state.current(), target);
}

enum class Outcome { Allowed, Refused, Forced };

}  // namespace

// Every pair, with and without an error text: allowed by the table, forced for recovery, or refused.
TEST(RecordingStateMachine, EveryTransitionWithAndWithoutErrorText) {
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
        if (from == to || std::find(allowed.begin(), allowed.end(), to) != allowed.end()) {
          expected = Outcome::Allowed;
        } else if (to == S::Error || (to == S::Idle && (from == S::Error || with_text))) {
          expected = Outcome::Forced;
        } else {
          expected = Outcome::Refused;
        }
        UnifiedRecordingState state;
        reach(state, from);
        auto result = state.transition_with_fallback(to, with_text ? std::optional<std::string>("boom") : std::nullopt);
        const std::string where =
            std::string(log_name(from)) + " -> " + std::string(log_name(to)) + (with_text ? " (with text)" : "");
        if (expected == Outcome::Refused) {
          ASSERT_FALSE(result.ok()) << where;
          EXPECT_EQ(result.error_text(),
                    "Cannot transition from " + std::string(log_name(from)) + " to " + std::string(log_name(to)));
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
