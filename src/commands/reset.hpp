#pragma once
// The reset of the application's data to its first-run state for the current user: the two
// stores emptied, the application's own folders and files removed, the system's records of the
// application cleared, and `app-reset` announced. The credentials (the `auth` store, the
// keychain, the signed-in state in memory) are kept.
//
// Every step is attempted whatever happened before it; the reply lists, in step order, a label
// per step that cleared something and a message per step that failed, and the command itself
// never fails. A target that does not exist, a folder that cannot be determined and a store
// that cannot be opened are skipped without an entry.
//
// Which records exist depends on the system (the os type): the preferences domain, the privacy
// grants and the preferences daemon are macOS records, and their three steps run only there.
// Elsewhere the application's folders are the XDG folders of the identifier (data, cache,
// config) with the logs and the web engine's data inside them.
//
// Removal never reaches outside the application's folders: a target or an entry below it that
// is a symbolic link is removed as a link, never followed (framework/removal.hpp).
//
// Thread affinity: the command is a runtime task; the file steps and the short programs block
// it, the privacy-grants program (which waits on an administrator prompt) is awaited.

#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/ipc.hpp"

namespace wexlor::commands::reset {

struct ResetResult {
  bool success = true;
  std::vector<std::string> errors;
  std::vector<std::string> cleared_items;
  static constexpr std::string_view kTypeScript =
      "{ success: boolean; errors: Array<string>; cleared_items: Array<string> }";

  // {success, errors, cleared_items}, in this order.
  framework::JsonValue to_json() const;
};

// The script that resets every privacy grant of the application, with administrator rights.
std::string privacy_reset_script(const std::string& identifier);

framework::Task<ResetResult> reset_app_data(framework::App& app);

// reset_app_data, for the command table.
std::vector<framework::command::Command> commands();

}  // namespace wexlor::commands::reset
