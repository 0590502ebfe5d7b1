#pragma once
// The linux backend's installed application, reachable without a display (the linux platform
// uses it; tests drive it directly on a temporary install prefix).
//
// The installed copy is what `cmake --install` put into a prefix, found from the running program:
// <prefix>/bin/<program>. A package is a .tar.gz whose top level is such a tree (bin/, share/).
// The prefix may hold other software's files (~/.local, /usr/local), so install() replaces only
// the package's own paths: it unpacks into a staging folder inside the prefix, checks what it
// unpacked, then moves each file into place, setting aside the file it replaces, and on any
// failure puts every file back. It records the files it installed
// (share/<program>/installed-files), and removes only files of that record that the next version
// no longer has. Refused: members that would leave the package's folder (absolute paths, "..",
// links whose target, read from where they sit, lies outside, writing through a link),
// set-user-id and set-group-id files, devices, FIFOs and sockets, and a program that is not a
// regular executable file. remove_leftovers() removes staging folders of installs cut short.
//
// relaunch_program() starts the program's path as it was at start, with the process's own arguments
// and no descriptor but the standard three, as a new process that waits for this one to end
// (wait_for_predecessor) before it starts up: the new start gets a process id of its own and finds
// this one's lock, socket and tray files gone, as after any quit. The path matters: once an update
// has replaced the program, /proc/self/exe names the old, removed file, while the path names the
// installed new one.

#include <filesystem>
#include <memory>
#include <optional>

#include "framework/installation.hpp"

namespace framework {

// The running program's path, read once at the first call: make it early, before any update.
const std::filesystem::path& program_path_at_start();

// program: the installed program's path; none takes program_path_at_start().
std::unique_ptr<Installation> make_linux_installation(std::optional<std::filesystem::path> program = std::nullopt);

// Starts program_path_at_start() again, same arguments, as a process that waits for this one to
// end. Answers once the program runs, or why it could not be started; the caller then ends this
// process (or, on failure, runs on).
Result<void> relaunch_program();

// First thing at start: when this process was started by relaunch_program(), waits (bounded) until
// the process that started it has ended. Answers at once for any other start.
void wait_for_predecessor();

}  // namespace framework
