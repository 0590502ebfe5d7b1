#pragma once
// The framework's own services as pages call them, after the access check: events sent from a
// page, application information, operations on the calling window, process exit and relaunch,
// launch at login, message dialogs, the shell and the system's description. Command names are
// "<service>.<command>"; the table in page_services.cpp holds every one the permissions know,
// with its arguments and answer beside its handler (the pages' contract module declares them from
// it); a name without a handler there answers "Command <name> not found" like any unknown command.
//
// Rules every service command follows:
//   An event from a remote page reaches only its own window: emitting to every window or to "Any"
//   goes there, emitting to another window is refused with 'window "<label>" is not the calling
//   window'; an emit to a label no window has fails with 'window "<label>" not found'.
//   A window command acts on the calling window; a `label` naming another window is refused with
//   'window "<label>" is not the calling window'.
//   Exiting ends the process with the given status (0 when absent); relaunching ends this run and
//   starts the program afresh with the same arguments, and answers null only when the program
//   cannot be started (the app runs on). A question dialog stays over the calling window and
//   answers true for the yes button, false for the no button or a dialog closed without an answer.
//   Opening an address sends it to the user's browser: http, https and mailto only
//   (framework/browser.hpp).
//
// Thread affinity: the tables are built on first use and immutable afterwards; the commands are
// answered on the main thread (the bridges call in there).

#include <string>
#include <string_view>
#include <vector>

#include "framework/command.hpp"
#include "framework/ipc.hpp"
#include "framework/service_command.hpp"

namespace framework {

class App;

namespace page_services {

// The framework's version, as the app service's framework-version command answers it.
inline constexpr const char* kFrameworkVersion = "1.0.0";

// Every command of every framework service, grouped by service in the permissions' order (the
// default set's first): the ones built here, then the updater's (updater_service.hpp). The
// permission manifests and the service scripts are made from it.
const std::vector<ServiceCommand>& service_table();

// The service's part of a "<service>.<command>" name.
std::string_view service_of(std::string_view command);

// The rows of service_table() that have a handler here (the updater's are its service's): the
// arguments are decoded from the handlers' parameters, and the pages' contract module declares
// them from the same rows. The App puts them in its command registry when it is built.
const std::vector<command::Command>& commands();

// The scripts that give every page the global interface of the framework's services beside
// `__WEXLOR__` itself, one per service with a property (launch at login, dialogs, global
// shortcuts, logging, notifications, the system's description, the process, the shell, the
// key-value stores and the updater): each method of service_table() calls its command.
std::vector<std::string> service_scripts();

// The system's description as a page reads it without a round trip, before its own scripts
// run: `__WEXLOR_OS_INTERNALS__` = {os_type, platform, family, arch, version, exe_extension, eol}.
std::string os_internals_script(const std::string& os_type);

}  // namespace page_services
}  // namespace framework
