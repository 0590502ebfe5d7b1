#pragma once
// The linux backend's installed application, reachable without a display (the linux platform
// uses it; tests drive it directly on a temporary install prefix).
//
// The installed copy is the prefix that `cmake --install` produced, found from the running
// program: <prefix>/bin/<program>. A package is a .tar.gz whose top level is such a prefix's
// content (bin/, share/). install() unpacks it into a new folder beside the prefix, checks that
// it holds bin/<program>, and swaps the two folders with one atomic rename exchange (two renames
// with a rollback where the file system cannot exchange), then removes the old copy: a failure
// at any point leaves the installed version whole. Members that would leave the package's folder
// (absolute paths, "..", absolute link targets, writing through a link) are refused.
//
// relaunch_program() execs the program's path as it was at start with the process's own arguments,
// after marking every open descriptor close-on-exec, so the new image starts clean (single-instance
// lock and socket included). The path matters: once an update has swapped the prefix,
// /proc/self/exe names the old, removed program, while the path names the installed new one.

#include <filesystem>
#include <memory>
#include <optional>

#include "framework/installation.hpp"

namespace framework {

// The running program's path, read once at the first call: make it early, before any update.
const std::filesystem::path& program_path_at_start();

// program: the installed program's path; none takes program_path_at_start().
std::unique_ptr<Installation> make_linux_installation(std::optional<std::filesystem::path> program = std::nullopt);

// Replaces the process with program_path_at_start(), same arguments. Answers only on failure.
Result<void> relaunch_program();

}  // namespace framework
