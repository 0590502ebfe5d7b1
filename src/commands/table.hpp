#pragma once
// The command table: every command a page may name, the single source of the application's rows in
// the App's command registry (lib/run.cpp hands them to the builder) and of the own-command list of
// the permission manifest.
//
// How to add a command
// --------------------
// 1. Write the handler in its module, with its arguments as parameters (framework/command.hpp):
//
//      // commands/text.hpp
//      framework::Task<framework::Result<void>> insert_text(framework::App& app, std::string text);
//
// 2. Register it in the module's commands() list, next to the handler, naming the camelCase key
//    of each parameter in order:
//
//      std::vector<framework::command::Command> commands() {
//        return {framework::command::make("insert_text", insert_text, {"text"}),
//                framework::command::make("copy_text_to_clipboard", copy_text_to_clipboard, {"text"})};
//      }
//
//    Use framework::command::make_now for a command answered on the main thread inside the dispatcher (it
//    must not await). A structured argument type gets an framework::args::Decoder<T> specialisation next to
//    the type (commands/settings.hpp has the one for Settings).
// 3. In table.cpp, add the module's commands() to the table (once per module) and delete the
//    command's not_built line. A name listed twice stops the application at start with a
//    message naming it; the table tests catch it first.
//
// A new command name also needs its permissions: the manifest's allow and deny permissions follow
// from the table by themselves, but which windows and origins are granted it is decided by the
// capabilities (config/capabilities.cpp).
//
// Thread affinity: the table is built on first use (by the configuration thread at start) and
// immutable afterwards; any thread may read it.

#include <string_view>
#include <vector>

#include "framework/command.hpp"

namespace wexlor::commands::table {

// Every row: the dispatcher's names first, grouped by module, then the names that are granted
// but never handled.
const std::vector<framework::command::Command>& rows();

// The dispatcher's row for this name (exact, case-sensitive), or null; a granted_only name is not
// the dispatcher's.
const framework::command::Command* find(std::string_view name);

// The dispatcher's names, in table order.
std::vector<std::string_view> dispatcher_names();

// Every name the permission manifest holds, in identifier order.
std::vector<std::string_view> own_command_names();

}  // namespace wexlor::commands::table
