#include "commands/action.hpp"

#include "services/action_state.hpp"
#include "state/app_state.hpp"
#include "utils/log.hpp"

namespace wexlor::commands::action {

namespace {

using services::action_state::ActionPhase;
using services::action_state::ActionStateManager;

constexpr std::string_view kTarget = "wexlor_app_lib::commands::action";

framework::Result<std::shared_ptr<ActionStateManager>> manager(framework::App& app) {
  auto state = app.try_state<ActionStateManager>();
  if (!state) return framework::err("Action state not initialized");
  return state;
}

}  // namespace

void register_action_state(framework::App& app) { app.manage(std::make_shared<ActionStateManager>()); }

framework::Task<framework::Result<framework::JsonValue>> get_action_state(framework::App& app) {
  auto state = manager(app);
  if (!state) co_return state.error();
  co_return to_json((*state)->get_state());
}

framework::Task<framework::Result<bool>> is_action_active(framework::App& app) {
  auto state = manager(app);
  if (!state) co_return state.error();
  // Complete and Error still count until the delayed reset.
  co_return (*state)->get_phase().kind != ActionPhase::Kind::Idle;
}

framework::Task<framework::Result<void>> cancel_action(framework::App& app) {
  auto state = app.try_state<ActionStateManager>();
  // An action that has already ended keeps the outcome it shows: a failure stays that failure,
  // a result stays that result, until the delayed reset.
  if (!state || !state->cancel_running(kActionCancelledText, app)) {
    log_debug(kTarget, "[ACTION] Cancel requested but no action is active");
    co_return framework::ok();
  }
  // Its request ends now, not at its time limit; the delivery's reset then returns to Idle.
  if (auto shell = app.try_state<state::AppState>()) {
    if (auto running = shell->action_task->take()) running->abort();
  }
  co_return framework::ok();
}

std::vector<framework::command::Command> commands() {
  return {
      framework::command::make_now("get_action_state", get_action_state),
      framework::command::make_now("is_action_active", is_action_active),
      framework::command::make("cancel_action", cancel_action),
  };
}

}  // namespace wexlor::commands::action
