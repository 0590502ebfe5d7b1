/*
 * Gathers the command lists of the modules into one table, built once and checked for duplicate
 * names, and answers lookups from it. Rows with a handler and rows that are only granted share the
 * table; the dispatched flag separates them, so find and dispatcher_names skip the granted ones
 * while own_command_names keeps them.
 */
#include "commands/table.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "commands/action.hpp"
#include "commands/audio.hpp"
#include "commands/auth.hpp"
#include "commands/debug.hpp"
#include "commands/logs.hpp"
#include "commands/notification.hpp"
#include "commands/onboarding.hpp"
#include "commands/permissions.hpp"
#include "commands/reset.hpp"
#include "commands/settings.hpp"
#include "commands/text.hpp"
#include "commands/window.hpp"
#include "framework/panic.hpp"

namespace wexlor::commands::table {

namespace {

using framework::command::Command;
using framework::command::granted_only;
using framework::command::not_built;

std::vector<Command> build() {
  std::vector<Command> rows;
  // Stamps each row with its module, which the modules' own lists do not carry, and moves it to
  // the end of the table.
  auto add = [&rows](std::string_view module, std::vector<Command> commands) {
    for (auto& row : commands) {
      row.module = module;
      rows.push_back(std::move(row));
    }
  };

  // The order of these calls is the order of rows() and dispatcher_names().
  add("commands::window", window::commands());
  add("commands::action", action::commands());
  add("commands::audio", audio::commands());
  add("commands::auth", auth::commands());
  add("commands::logs", logs::commands());
  add("commands::permissions", permissions::commands());
  add("commands::notification", notification::commands());
  add("commands::text", text::commands());
  add("commands::onboarding", onboarding::commands());
  add("commands::debug", debug::commands());

  // The dispatcher's names whose handlers are not written yet.
  add("commands::settings", settings::commands());
  add("commands::reset", reset::commands());

  // Granted to the pages by the permissions, but no handler exists for them and no page calls them.
  add("", {granted_only("cleanup_old_transcriptions"), granted_only("clear_all_transcriptions"),
           granted_only("copy_image_to_clipboard"), granted_only("delete_transcription_entry"),
           granted_only("export_transcriptions"), granted_only("get_transcription_history"),
           granted_only("open_logs_folder"), granted_only("save_image_to_file"), granted_only("save_transcription")});

  // Checked once all rows are in, so a name shared by two modules, or by a handler and a
  // granted-only row, is caught as well.
  std::set<std::string_view> seen;
  for (const auto& row : rows) {
    if (!seen.insert(row.name).second) {
      framework::panic("command " + std::string(row.name) + " is in the command table twice");
    }
  }
  return rows;
}

}  // namespace

const std::vector<Command>& rows() {
  // A function-local static is initialised once even when threads race to the first call, and the
  // table never changes afterwards, so the pointers find returns stay valid.
  static const std::vector<Command> kRows = build();
  return kRows;
}

const Command* find(std::string_view name) {
  for (const auto& row : rows()) {
    if (row.dispatched && row.name == name) return &row;
  }
  return nullptr;
}

std::vector<std::string_view> dispatcher_names() {
  std::vector<std::string_view> names;
  for (const auto& row : rows()) {
    if (row.dispatched) names.push_back(row.name);
  }
  return names;
}

std::vector<std::string_view> own_command_names() {
  std::vector<std::string_view> names;
  for (const auto& row : rows()) names.push_back(row.name);
  // Table order follows the modules, so the names are sorted here, by character value; build has
  // already ruled out repeats.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace wexlor::commands::table
