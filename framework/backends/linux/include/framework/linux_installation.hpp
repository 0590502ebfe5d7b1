#pragma once
// The linux backend's installed application, reachable without a display (the linux platform
// uses it; tests drive it directly on a temporary install prefix).
//
// The installed copy is what `cmake --install` put into a prefix, found from the running program:
// <prefix>/bin/<program>. A package is a .tar.gz whose top level is such a tree (bin/, share/).
// The prefix may hold other software's files (~/.local, /usr/local), so install() touches only
// the package's own paths and replaces only files the installed version owns: those of its record
// (share/<program>/installed-files, written by every update), the program, and whatever lies in
// the prefix's lib/<program>/ and share/<program>/. It unpacks into a staging folder inside the
// prefix, checks what it unpacked, and only then changes the prefix, after writing durably into
// the staging folder a journal of what it will change. Each replaced file is kept there under a
// second name, then the package's file is renamed over it; the program is moved in last, once
// every other change is on disk, and that rename is the moment the new version is in place. A
// failure before it puts every file back; files of the record that the new version no longer has
// are set aside with the rest and go with the staging folder once the placement is complete.
//
// Refused, with nothing of the prefix changed: members that would leave the package's folder
// (absolute paths, "..", links whose target, read from where they sit, lies outside, writing
// through a link), hard links, set-user-id and set-group-id files, devices, FIFOs and sockets,
// names with control characters, a package that unpacks to more than 1 GiB or holds more than
// 100,000 members (measured from the members' heads before anything is written), a program that
// is not a regular executable file, and a package file where the prefix holds a file the
// installed version does not own ("the package would replace <path>, a file the installed version
// does not own").
//
// remove_leftovers() puts right what an install cut short (a kill, a crash, a power cut) left:
// a placement whose program was moved in is complete; one whose program was not is undone from
// what the staging folder shows, so the prefix holds the version whose program it holds, whole.
// Only then does the staging folder, with the originals kept in it, go; a folder whose journal
// cannot be read, or whose undoing failed, stays for a later start.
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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "framework/installation.hpp"

namespace framework {

// The running program's path, read once at the first call: make it early, before any update.
const std::filesystem::path& program_path_at_start();

struct LinuxInstallationOptions {
  // The installed program's path; none takes program_path_at_start().
  std::optional<std::filesystem::path> program;
  // Called before each change that an install or a recovery makes to the prefix or its staging
  // folder, with what the change is: the tests stop the process there as a kill would.
  std::function<void(std::string_view step)> before_step;
};

// program: the installed program's path; none takes program_path_at_start().
std::unique_ptr<Installation> make_linux_installation(std::optional<std::filesystem::path> program = std::nullopt);
std::unique_ptr<Installation> make_linux_installation(LinuxInstallationOptions options);

// Whether program_path_at_start() can be started again; the error says why not.
Result<void> check_relaunch();

// Replaces the process with program_path_at_start(), same arguments. Answers only on failure.
Result<void> relaunch_program();

}  // namespace framework
