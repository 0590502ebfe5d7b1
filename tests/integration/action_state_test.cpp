// The voice action's phase: its JSON forms, the step texts, and the events each phase sends to the
// pages of a started sim desktop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/sim.hpp"
#include "services/action_state.hpp"
#include "support/shell_app.hpp"

namespace action_state_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using wexlor::services::action_state::ActionPhase;
using wexlor::services::action_state::ActionStateManager;
using wexlor::services::action_state::format_tool_name;

const char* const kActionEvents[] = {"action-started",  "action-tool",  "action-tool-done",
                                     "action-complete", "action-error", "action-cancelled"};

class Shell : public wexlor::testing::ShellApp {
 public:
  Shell() : ShellApp(Start::Whole) {}

  // The action events the toast page heard, as "event payload" lines, in delivery order.
  std::vector<std::string> toast_events() {
    std::vector<std::string> out;
    for (const auto& e : events("toast")) {
      for (const char* name : kActionEvents) {
        if (e.event == name) out.push_back(e.event + " " + e.payload.dump());
      }
    }
    return out;
  }
};

TEST(ActionPhase, JsonAndLogForms) {
  EXPECT_EQ(to_json(ActionPhase::processing()).dump(), R"({"type":"Processing"})");
  EXPECT_EQ(to_json(ActionPhase::complete("Done")).dump(), R"({"type":"Complete","data":"Done"})");
  EXPECT_EQ(to_json(ActionPhase::executing_tool("createTask")).dump(),
            R"({"type":"ExecutingTool","data":"createTask"})");
  EXPECT_EQ(log_form(ActionPhase::idle()), "Idle");
  EXPECT_EQ(log_form(ActionPhase::error("Timeout")), "Error(\"Timeout\")");
}

TEST(ActionPhase, ToolNamesBecomeStepTexts) {
  struct Case {
    const char* identifier;
    const char* step;
  };
  const Case cases[] = {
      {"getUserProfile", "Getting user profile"},
      {"CreateTask", "Creating task"},
      {"createTask", "Creating task"},
      {"fetch", "Fetching"},
      {"listProjects", "list projects"},  // not a verb of the table: stays lower case
      {"create_task", "create_task"},     // underscores do not split
      {"", ""},
      {"sendEmailToTeam", "Sending email to team"},
      {"scheduleÉvent", "Scheduling Évent"},  // a non-ASCII capital splits but keeps its case
  };
  for (const Case& c : cases) EXPECT_EQ(format_tool_name(c.identifier), c.step) << c.identifier;
}

TEST(ActionStateManager, StateAnswersFollowThePhase) {
  Shell shell;
  ActionStateManager manager;
  EXPECT_EQ(to_json(manager.get_state()).dump(), R"({"phase":{"type":"Idle"},"can_cancel":false,"step_name":null})");

  struct Step {
    ActionPhase phase;
    const char* state;
  };
  const Step steps[] = {
      {ActionPhase::initializing(), R"({"phase":{"type":"Initializing"},"can_cancel":true,"step_name":"Starting"})"},
      {ActionPhase::processing(), R"({"phase":{"type":"Processing"},"can_cancel":true,"step_name":"Working on it"})"},
      {ActionPhase::executing_tool("createTask"),
       R"({"phase":{"type":"ExecutingTool","data":"createTask"},"can_cancel":true,"step_name":"Creating task"})"},
      {ActionPhase::complete("Task added"),
       R"({"phase":{"type":"Complete","data":"Task added"},"can_cancel":false,"step_name":"Task added"})"},
      {ActionPhase::error("Timeout"),
       R"({"phase":{"type":"Error","data":"Timeout"},"can_cancel":false,"step_name":"Timeout"})"},
  };
  for (const Step& step : steps) {
    manager.set_phase(step.phase, shell.app());
    EXPECT_EQ(to_json(manager.get_state()).dump(), step.state);
  }
}

TEST(ActionStateManager, EachPhaseSendsItsEvent) {
  Shell shell;
  ActionStateManager manager;
  manager.set_phase(ActionPhase::idle(), shell.app());
  manager.set_phase(ActionPhase::initializing(), shell.app());
  EXPECT_THAT(shell.toast_events(), IsEmpty());

  manager.set_phase(ActionPhase::processing(), shell.app());
  manager.set_phase(ActionPhase::executing_tool("sendEmail"), shell.app());
  manager.set_phase(ActionPhase::error("Timeout"), shell.app());
  manager.set_phase(ActionPhase::complete("Sent"), shell.app());
  EXPECT_THAT(
      shell.toast_events(),
      ElementsAre(R"(action-started "Working on it")", R"(action-tool {"tool_name":"sendEmail"})",
                  R"(action-error {"step_name":"Sending email","details":"Timeout"})", R"(action-complete "Sent")"));
}

TEST(ActionStateManager, ErrorStepNameIsTheLastToolSinceTheReset) {
  Shell shell;
  ActionStateManager manager;
  manager.set_phase(ActionPhase::executing_tool("sendEmail"), shell.app());
  manager.set_phase(ActionPhase::complete("ok"), shell.app());  // other phases keep the tool
  manager.set_phase(ActionPhase::error("Timeout"), shell.app());
  manager.cancel();
  manager.reset();
  EXPECT_EQ(manager.get_phase(), ActionPhase::idle());
  EXPECT_FALSE(manager.is_cancelled());
  manager.set_phase(ActionPhase::error("Timeout"), shell.app());
  const auto events = shell.toast_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], R"(action-error {"step_name":"Sending email","details":"Timeout"})");
  EXPECT_EQ(events[3], R"(action-error {"step_name":"Action","details":"Timeout"})");
}

// A flood of tool steps reaches the pages as at most one progress event per frame (16 ms of the
// sim's virtual clock), the latest step winning; the terminal phase always arrives, after the
// last step, whatever the flood. Bound: 10,000 steps within one frame deliver 2 events, not 10,000.
TEST(ActionStateManager, ProgressEventsAreCoalescedToOnePerFrame) {
  Shell shell;
  ActionStateManager manager;
  manager.set_phase(ActionPhase::processing(), shell.app());
  for (int i = 0; i < 10'000; ++i) {
    manager.set_phase(ActionPhase::executing_tool("step" + std::to_string(i)), shell.app());
    manager.announce_tool_done("step" + std::to_string(i), shell.app());
  }
  // Without a terminal phase the latest step still arrives, one frame after the first.
  shell.sim().advance(std::chrono::milliseconds(16));
  EXPECT_THAT(shell.toast_events(),
              ElementsAre(R"(action-started "Working on it")", R"(action-tool {"tool_name":"step0"})",
                          R"(action-tool-done {"tool_name":"step9999"})"));

  // A step waiting for its frame goes out before the terminal phase, and the step name of the
  // error is the last tool.
  shell.sim().advance(std::chrono::milliseconds(16));
  manager.set_phase(ActionPhase::executing_tool("a"), shell.app());
  manager.set_phase(ActionPhase::executing_tool("sendEmail"), shell.app());
  manager.set_phase(ActionPhase::error("Timeout"), shell.app());
  shell.sim().advance(std::chrono::milliseconds(100));
  const auto events = shell.toast_events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[3], R"(action-tool {"tool_name":"a"})");  // a frame had passed: sent at once
  EXPECT_EQ(events[4], R"(action-tool {"tool_name":"sendEmail"})");
  EXPECT_EQ(events[5], R"(action-error {"step_name":"Sending email","details":"Timeout"})");
}

// ---- the commands, through the command table ----

TEST(ActionCommands, StateAndActivityFollowThePhase) {
  Shell shell;
  auto manager = shell.app().try_state<ActionStateManager>();
  ASSERT_TRUE(manager);
  const auto state = [&] { return wexlor::testing::call_command(shell.app(), "get_action_state").value().dump(); };
  const auto active = [&] { return wexlor::testing::call_command(shell.app(), "is_action_active").value().dump(); };
  EXPECT_EQ(state(), R"({"phase":{"type":"Idle"},"can_cancel":false,"step_name":null})");
  EXPECT_EQ(active(), "false");
  manager->set_phase(ActionPhase::executing_tool("createTask"), shell.app());
  EXPECT_EQ(state(),
            R"({"phase":{"type":"ExecutingTool","data":"createTask"},"can_cancel":true,"step_name":"Creating task"})");
  EXPECT_EQ(active(), "true");
  // Finished but not reset yet: nothing to cancel, still active.
  manager->set_phase(ActionPhase::complete("Done"), shell.app());
  EXPECT_EQ(state(), R"({"phase":{"type":"Complete","data":"Done"},"can_cancel":false,"step_name":"Done"})");
  EXPECT_EQ(active(), "true");
  manager->reset();
  EXPECT_EQ(active(), "false");
}

TEST(ActionCommands, CancelOnlyActsOnAnActiveAction) {
  Shell shell;
  auto manager = shell.app().try_state<ActionStateManager>();
  ASSERT_TRUE(manager);
  EXPECT_EQ(wexlor::testing::call_command(shell.app(), "cancel_action").value().dump(), "null");
  EXPECT_THAT(shell.toast_events(), IsEmpty());
  EXPECT_FALSE(manager->is_cancelled());

  manager->set_phase(ActionPhase::processing(), shell.app());
  EXPECT_EQ(wexlor::testing::call_command(shell.app(), "cancel_action").value().dump(), "null");
  EXPECT_TRUE(manager->is_cancelled());
  EXPECT_EQ(manager->get_phase(), ActionPhase::error("Action cancelled"));
  EXPECT_THAT(shell.toast_events(), ElementsAre(R"(action-started "Working on it")", "action-cancelled null",
                                                R"(action-error {"step_name":"Action","details":"Action cancelled"})"));
}

// A cancel that comes in the seconds an ended action still shows its outcome (the toast's cancel,
// a second press) must not turn a failure or a result into "Action cancelled".
TEST(ActionCommands, CancelLeavesTheOutcomeOfAnEndedActionShown) {
  struct Case {
    ActionPhase phase;
    std::vector<std::string> events;  // what the phase itself sent; a cancel adds nothing
  };
  const Case cases[] = {
      {ActionPhase::error("Network error: timed out"),
       {R"(action-error {"step_name":"Action","details":"Network error: timed out"})"}},
      {ActionPhase::complete("Task added"), {R"(action-complete "Task added")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(log_form(c.phase));
    Shell shell;
    auto manager = shell.app().try_state<ActionStateManager>();
    ASSERT_TRUE(manager);
    manager->set_phase(c.phase, shell.app());
    EXPECT_EQ(wexlor::testing::call_command(shell.app(), "cancel_action").value().dump(), "null");
    EXPECT_EQ(log_form(manager->get_phase()), log_form(c.phase));
    EXPECT_FALSE(manager->is_cancelled());
    EXPECT_EQ(shell.toast_events(), c.events);
  }
}

TEST(ActionCommands, CancelStopsEachPhaseOfARunningAction) {
  for (const ActionPhase& running : {ActionPhase::initializing(), ActionPhase::executing_tool("sendEmail")}) {
    SCOPED_TRACE(log_form(running));
    Shell shell;
    auto manager = shell.app().try_state<ActionStateManager>();
    ASSERT_TRUE(manager);
    manager->set_phase(running, shell.app());
    EXPECT_EQ(wexlor::testing::call_command(shell.app(), "cancel_action").value().dump(), "null");
    EXPECT_TRUE(manager->is_cancelled());
    EXPECT_EQ(manager->get_phase(), ActionPhase::error("Action cancelled"));
    const auto events = shell.toast_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "action-cancelled null");
    const std::string step = running.kind == ActionPhase::Kind::ExecutingTool ? "Sending email" : "Action";
    EXPECT_EQ(events.back(), R"(action-error {"step_name":")" + step + R"(","details":"Action cancelled"})");
  }
}

TEST(ActionStateManager, CancellationFlag) {
  ActionStateManager manager;
  EXPECT_FALSE(manager.is_cancelled());
  manager.cancel();
  EXPECT_TRUE(manager.is_cancelled());
  manager.clear_cancel();
  EXPECT_FALSE(manager.is_cancelled());
  manager.cancel();
  manager.reset();
  EXPECT_FALSE(manager.is_cancelled());
}

}  // namespace action_state_test
