#pragma once
// Removing the application's own folders and files without ever reaching outside them.
//
// The folders above the named entry are taken as the system resolves them, but the entry itself
// and everything below it are never followed through a symbolic link: a link is removed as a
// link, so a link placed in (or swapped into) the application's folders cannot make a removal
// delete the folder it points to. Each level is opened relative to the one above it, so a folder
// replaced by a link while the removal runs is refused rather than followed.
//
// Errors carry the system's text ("Permission denied", "Not a directory", ...).
//
// Thread affinity: any thread; the calls block on the file system.

#include <filesystem>

#include "framework/result.hpp"

namespace framework {

// Whether the path names something whose metadata can be read, links followed.
bool path_exists(const std::filesystem::path& path);

// Removes the folder with everything inside it. A link to a folder is removed itself; a file
// (or a link to one) is refused with "Not a directory". What can be removed is removed even when
// some entry cannot be; the first failure is answered.
Result<void> remove_folder_tree(const std::filesystem::path& path);

// Removes one file (a link is removed itself); a folder is refused with "Is a directory".
Result<void> remove_single_file(const std::filesystem::path& path);

}  // namespace framework
