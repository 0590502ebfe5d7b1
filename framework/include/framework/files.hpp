#pragma once
// File access for the framework's persistent services (stores). The real implementation writes
// atomically (temporary file, fsync, rename) with owner-only permissions; the sim backend can
// substitute an in-memory file set.
//
// Thread affinity: any thread; each call is atomic on its own.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "framework/result.hpp"

namespace framework {

class Files {
 public:
  virtual ~Files() = default;

  // The file's bytes; absent when it does not exist. An error when it exists but cannot be read,
  // is not a regular file (a FIFO, a device, a folder: opened without blocking, never read), or
  // holds more than max_bytes.
  virtual Result<std::optional<std::string>> read(const std::filesystem::path& path, std::size_t max_bytes) = 0;

  // Replaces the file's content atomically, creating missing parent folders (mode 0700) and the
  // file with mode 0600. A crash during the write leaves either the old or the new content.
  virtual Result<void> write_atomic(const std::filesystem::path& path, const std::string& content) = 0;

  virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual bool exists(const std::filesystem::path& path) = 0;

  // Removes the temporary files that write_atomic(path, ...) calls of earlier processes left
  // behind when they were interrupted: only that path's own temporaries, and only those last
  // changed (by more than a file time's granularity) before this process started. Answers how
  // many were removed.
  virtual std::size_t remove_stale_temporaries(const std::filesystem::path& path) = 0;
};

// The name write_atomic gives its temporary copy of path: "." + file name + ".tmp-" + six
// characters, in the same folder.
bool is_temporary_of(const std::filesystem::path& path, const std::filesystem::path& candidate);

// Files on the real file system.
std::unique_ptr<Files> make_disk_files();

// One file's bytes from the real file system, as Files::read answers them. A failed read (a
// process's /proc entry that ends while it is read, an I/O error) is an error, never an exception:
// a stream read through its buffer iterators throws there, which ends the program.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace framework
