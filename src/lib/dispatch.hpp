#pragma once
// The command dispatcher: routes every named command from a page to its handler.

#include <array>
#include <string_view>

#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/runtime.hpp"
#include "lib/args.hpp"

namespace wexlor::lib {

using CommandResult = framework::Result<framework::JsonValue>;
// Runs on the main thread ("now" commands) or on a runtime worker.
using SyncHandler = CommandResult (*)(framework::App&, const Args&);
// A handler that awaits other work; runs as a runtime task.
using AsyncHandler = framework::Task<CommandResult> (*)(framework::App&, Args);

struct Route {
  std::string_view name;
  bool now = false;  // answered on the main thread inside the dispatcher
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
  bool built() const { return sync != nullptr || async != nullptr; }
};

// The 38 commands, in the order of the command table.
const std::array<Route, 38>& command_routes();

// Main thread. Answers false for a name it does not handle (the framework then answers
// "Command <name> not found"); otherwise the call is answered exactly once, at once for the
// "now" commands and from a runtime task for every other one.
bool dispatch_command(framework::App& app, framework::CommandCall& call);

}  // namespace wexlor::lib
