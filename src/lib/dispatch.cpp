/*
 * Looks up a page's command by name and hands the call to the framework, with false meaning that
 * nothing here answered it.
 */
#include "lib/dispatch.hpp"

#include "commands/table.hpp"
#include "framework/command.hpp"

namespace wexlor::lib {

bool dispatch_command(framework::App& app, framework::CommandCall& call) {
  static const auto kLengths = commands::table::dispatcher_name_lengths();
  // Turns away names too short or long to match before searching the table.
  if (call.command.size() < kLengths.shortest || call.command.size() > kLengths.longest) return false;
  const auto* row = commands::table::find(call.command);
  if (!row || !row->has_handler()) return false;
  return framework::command::answer_call(app, *row, call);
}

}  // namespace wexlor::lib
