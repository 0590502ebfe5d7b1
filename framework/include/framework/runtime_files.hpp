#pragma once
// The files a process keeps in the per-user runtime folder (the single-instance socket, tray
// icons). What a process created there goes when it ends normally; what processes that no
// longer run left behind (after a crash or a kill) is removed by a later start.
//
// Thread affinity: any thread.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace framework::runtime_files {

// Remembers a file this process just created, for remove_created(), which runs at exit().
void created(const std::filesystem::path& path);
// The file was removed (or handed on) by its owner: no longer this process's to remove.
void forget(const std::filesystem::path& path);
// Removes every file remembered and not forgotten.
void remove_created();

// The process id in a name "<prefix><anything>-<pid>-<counter><suffix>", where pid and counter
// are decimal digits; nothing for any other name.
std::optional<pid_t> owner_of(std::string_view name, std::string_view prefix, std::string_view suffix);

// Removes the regular files of folder named as owner_of() reads whose process no longer runs.
// Answers how many were removed.
std::size_t remove_leftovers(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix);

}  // namespace framework::runtime_files
