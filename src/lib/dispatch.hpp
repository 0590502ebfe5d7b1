#pragma once
// The command dispatcher: routes every named command from a page to its handler in the command
// table (commands/table.hpp).

#include "framework/app.hpp"
#include "framework/ipc.hpp"

namespace wexlor::lib {

// Main thread. Answers false for a name the table does not route (the framework then answers
// "Command <name> not found"); otherwise the call is answered exactly once, at once for the
// "now" commands and from a runtime task for every other one.
bool dispatch_command(framework::App& app, framework::CommandCall& call);

}  // namespace wexlor::lib
