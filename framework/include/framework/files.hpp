#pragma once
// File access for the framework's persistent services (stores). The real implementation writes
// atomically (temporary file, fsync, rename) with owner-only permissions; the sim backend can
// substitute an in-memory file set.
//
// Thread affinity: any thread; each call is atomic on its own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "framework/result.hpp"

namespace framework {

class Files {
 public:
  virtual ~Files() = default;

  // The file's bytes; absent when it does not exist. An error when it exists but cannot be read.
  virtual Result<std::optional<std::string>> read(const std::filesystem::path& path) = 0;

  // Replaces the file's content atomically, creating missing parent folders (mode 0700) and the
  // file with mode 0600. A crash during the write leaves either the old or the new content.
  virtual Result<void> write_atomic(const std::filesystem::path& path, const std::string& content) = 0;

  virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual bool exists(const std::filesystem::path& path) = 0;
};

// Files on the real file system.
std::unique_ptr<Files> make_disk_files();

}  // namespace framework
