#pragma once
// The voice action's commands: its state and whether one is active, answered at once on the main
// thread, and its cancellation, which runs on the runtime and only sets the flag that the running
// action notices at its next check.
//
// Thread affinity: get_action_state and is_action_active run on the main thread and take only the
// action state's read locks; cancel_action runs on a runtime worker. The ActionStateManager must
// be registered (the setup step does it).

#include <memory>
#include <vector>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"

namespace wexlor::commands::action {

inline constexpr char kGetActionState[] = "get_action_state";
inline constexpr char kIsActionActive[] = "is_action_active";
inline constexpr char kCancelAction[] = "cancel_action";

inline constexpr char kActionCancelledText[] = "Action cancelled";

// Creates the one ActionStateManager in its initial state and registers it.
void register_action_state(framework::App& app);

// None of the three takes arguments: whatever the call carries is ignored.
// get_action_state and is_action_active are answered "now": they do not await.
framework::Task<framework::Result<framework::JsonValue>> get_action_state(framework::App& app);
framework::Task<framework::Result<bool>> is_action_active(framework::App& app);
// Answers null and never fails.
framework::Task<framework::Result<void>> cancel_action(framework::App& app);

// The three commands, for the command table.
std::vector<framework::command::Command> commands();

}  // namespace wexlor::commands::action
