#pragma once
// A test's stand-in for the application's commands: registry rows for a few names, all answered
// by one function that either takes the call (and answers it) or declines it; a declined call is
// answered "Command <name> not found", as a name without a row is. The function sees every call
// the access check admits for these names, so a test can record them.

#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/ipc.hpp"

namespace wexlor::testing {

using StandIn = std::function<bool(framework::App&, framework::CommandCall&)>;

inline std::vector<framework::command::Command> stand_in_commands(std::initializer_list<std::string_view> names,
                                                                  StandIn handle) {
  std::vector<framework::command::Command> rows;
  for (const auto name : names) {
    rows.push_back(framework::command::answering_itself(
        name,
        [handle](framework::App& app, framework::CommandCall& call) {
          if (!handle(app, call)) call.responder->reject(framework::command_not_found_text(call.command));
        },
        {}, ""));
  }
  return rows;
}

}  // namespace wexlor::testing
