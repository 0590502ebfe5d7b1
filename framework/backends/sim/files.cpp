/*
 * Imitates a file store in memory, mapping normalised paths to contents. Each operation turns its
 * path into a key first, then works under one mutex, so calls from several threads don't
 * interleave. Injected failures are tested before the entry is looked up, and so apply to files
 * that don't exist too. Folders aren't modelled: a write needs no parent.
 */
#include "framework/sim.hpp"

namespace framework::sim {
namespace {

namespace fs = std::filesystem;

// "a/./b" and "a/b" must name the same entry, as they would on disk.
fs::path key_of(const fs::path& path) { return path.lexically_normal(); }

}  // namespace

Result<std::optional<std::string>> MemoryFiles::read(const fs::path& path, std::size_t max_bytes) {
  const auto key = key_of(path);
  std::lock_guard lock(mutex_);
  // Switching a failure off stores false instead of erasing the entry, so both presence and value
  // are tested.
  if (auto failing = failing_reads_.find(key); failing != failing_reads_.end() && failing->second) {
    return Error("failed to read " + key.string() + ": Permission denied");
  }
  auto it = files_.find(key);
  // A missing file is a success holding no value, which lets callers tell it from a failed read.
  if (it == files_.end()) return std::optional<std::string>();
  // The limit is inclusive: with max_bytes 10, a 10-byte file is read and an 11-byte one is an
  // error.
  if (it->second.size() > max_bytes) {
    return Error("failed to read " + key.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
  }
  return std::optional<std::string>(it->second);
}

Result<void> MemoryFiles::write_atomic(const fs::path& path, const std::string& content) {
  const auto key = key_of(path);
  std::lock_guard lock(mutex_);
  if (failing_writes_) return Error("failed to write " + key.string() + ": No space left on device");
  files_[key] = content;
  // Counts successful atomic writes only; put and rename leave it alone.
  ++writes_;
  return {};
}

Result<void> MemoryFiles::rename(const fs::path& from, const fs::path& to) {
  const auto from_key = key_of(from);
  const auto to_key = key_of(to);
  std::lock_guard lock(mutex_);
  if (failing_renames_) {
    return Error("failed to rename " + from_key.string() + " to " + to_key.string() + ": Permission denied");
  }
  auto it = files_.find(from_key);
  if (it == files_.end()) {
    return Error("failed to rename " + from_key.string() + " to " + to_key.string() + ": No such file or directory");
  }
  // The content is taken out before the erase, which invalidates the iterator, and stored
  // afterwards. This order replaces an existing target and also keeps the file when both paths
  // normalise to the same key.
  std::string content = std::move(it->second);
  files_.erase(it);
  files_[to_key] = std::move(content);
  return {};
}

bool MemoryFiles::exists(const fs::path& path) {
  std::lock_guard lock(mutex_);
  return files_.count(key_of(path)) > 0;
}

std::size_t MemoryFiles::remove_stale_temporaries(const fs::path& path) {
  const auto key = key_of(path);
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  for (auto it = files_.begin(); it != files_.end();) {
    if (is_temporary_of(key, it->first)) {
      // Erase returns the next entry, so the loop only advances by itself when nothing was
      // removed.
      it = files_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

// Plants a file without meeting the injected write failure.
void MemoryFiles::put(const fs::path& path, std::string content) {
  std::lock_guard lock(mutex_);
  files_[key_of(path)] = std::move(content);
}

std::optional<std::string> MemoryFiles::content(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(key_of(path));
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<fs::path> MemoryFiles::list() const {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> paths;
  paths.reserve(files_.size());
  for (const auto& entry : files_) paths.push_back(entry.first);
  return paths;
}

std::size_t MemoryFiles::write_count() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void MemoryFiles::fail_reads_of(const fs::path& path, bool fail) {
  std::lock_guard lock(mutex_);
  failing_reads_[key_of(path)] = fail;
}

void MemoryFiles::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  failing_writes_ = fail;
}

void MemoryFiles::fail_renames(bool fail) {
  std::lock_guard lock(mutex_);
  failing_renames_ = fail;
}

}  // namespace framework::sim
