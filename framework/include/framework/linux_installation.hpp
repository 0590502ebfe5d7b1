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
// restart() execs <prefix>/bin/<program> with the process's own arguments after marking every
// open descriptor close-on-exec, so the new image starts clean (single-instance lock and socket
// included).

#include <filesystem>
#include <memory>
#include <optional>

#include "framework/installation.hpp"

namespace framework {

// program: the installed program's path; none takes the running program's own.
std::unique_ptr<Installation> make_linux_installation(std::optional<std::filesystem::path> program = std::nullopt);

}  // namespace framework
