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
// check_relaunch() answers whether the program can be started again: its path as it was at start
// names a regular executable file. The path matters: once an update has replaced the program,
// /proc/self/exe names the old, removed file, while the path names the installed new one.
// relaunch_program() then starts it in place of this process (execv: the process id, its parent
// and its session stay, so whatever started the application still sees it running), with the
// process's own arguments, after removing the files this process created in the runtime folder
// (its tray icons and single-instance socket, which carry the process id the new image keeps)
// and marking every descriptor close-on-exec (locks and sockets free for the new image). Call it
// once nothing is left to do, after the exit handling.

#include <filesystem>
#include <memory>
#include <optional>

#include "framework/installation.hpp"

namespace framework {

// The running program's path, read once at the first call: make it early, before any update.
const std::filesystem::path& program_path_at_start();

// program: the installed program's path; none takes program_path_at_start().
std::unique_ptr<Installation> make_linux_installation(std::optional<std::filesystem::path> program = std::nullopt);

// Whether program_path_at_start() can be started again; the error says why not.
Result<void> check_relaunch();

// Replaces the process with program_path_at_start(), same arguments. Answers only on failure.
Result<void> relaunch_program();

}  // namespace framework
