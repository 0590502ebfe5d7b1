#pragma once
// The framework's own services as pages call them, after the access check: events sent from a
// page, application information, operations on the calling window, process exit and relaunch,
// launch at login, message dialogs and the system's description. Command names are
// "<service>.<command>"; a service or command not built here answers "Command <name> not found"
// like any unknown command.
//
// Commands and their arguments (lower camel case, as the page interface sends them):
//   event.listen {event, target, handler} → listener id     event.unlisten {event, eventId} → null
//   event.emit {event, payload?} → null                    every window's listeners
//   event.emit_to {target, event, payload?} → null         target: a label, or {kind: "Any"} or
//                                                          {kind: "Window", label}; fails with
//                                                          'window "<label>" not found'
//     An event from a remote page reaches only its own window: emit and emit_to "Any" go there,
//     emit_to another window is refused with 'window "<label>" is not the calling window'.
//   app.name, app.version, app.framework_version, app.identifier → text
//   window.show, hide, set_focus, center, close → null
//   window.is_visible → bool; window.inner_size → {width, height}; window.outer_position → {x, y}
//   window.current_monitor → {name, position, size, scaleFactor} or null
//     A window command acts on the calling window; a `label` naming another window is refused
//     with 'window "<label>" is not the calling window'.
//   process.exit {code?} → null, then the process ends with that status (0 when absent)
//   process.restart → no answer: this run ends and the program starts afresh with the same
//                     arguments; null when the program cannot be started (the app runs on)
//   autostart.is_enabled → bool; autostart.enable, autostart.disable → null
//   dialog.ask {message, title?, kind? ("info" | "warning" | "error"), okLabel?, cancelLabel?}
//     → true for the yes button, false for the no button or a dialog closed without an answer;
//     the dialog stays over the calling window
//   shell.open {path} → null                               the address in the user's browser: http,
//                                                          https and mailto only (framework/browser.hpp)
//   os.os_type, os.platform, os.family, os.arch, os.exe_extension, os.version, os.locale → text
//
// Thread affinity: the table is built on first use and immutable afterwards; the commands are
// answered on the main thread (the bridges call in there).

#include <string>
#include <string_view>
#include <vector>

#include "framework/command.hpp"
#include "framework/ipc.hpp"

namespace framework {

class App;

namespace page_services {

// The framework's version, as `app.framework_version` answers it.
inline constexpr const char* kFrameworkVersion = "1.0.0";

// Every service command built here, one row each (framework/command.hpp): the arguments are
// decoded from the handlers' parameters, and the pages' contract module declares them from the
// same rows. The App answers a call whose name is here with its row.
const std::vector<command::Command>& commands();
// The row of this name, or null.
const command::Command* find(std::string_view name);

// The scripts that give every page the global interface of the framework's services beside
// `__WEXLOR__` itself: launch at login, dialogs, global shortcuts, logging, notifications, the
// system's description, the process, the shell, the key-value stores and the updater.
std::vector<std::string> service_scripts();

// The system's description as a page reads it without a round trip, before its own scripts
// run: `__WEXLOR_OS_INTERNALS__` = {os_type, platform, family, arch, version, exe_extension, eol}.
std::string os_internals_script(const std::string& os_type);

}  // namespace page_services
}  // namespace framework
