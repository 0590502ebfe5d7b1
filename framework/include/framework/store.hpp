#pragma once
// The key-value store service. A store is one JSON object persisted as a file named after the
// store (no extension) in the per-user application data folder.
//
//  * open(name): the first open in the process reads the file; a missing file gives an empty
//    store. A file that exists but cannot be used (unreadable, not a regular file, larger than
//    kStoreFileMaxBytes, unparsable, nested deeper than kStoreMaxDepth, not an object) also gives
//    an empty store, after it was kept aside next to it as "<name>.corrupt-<UTC timestamp>" with
//    a warn record; when it cannot be moved aside (error record), the store's saves fail instead
//    of writing over it. Later opens return the same in-memory store. An error arises only when
//    the folder cannot be resolved.
//  * set / remove / clear change memory at once and schedule a write of the whole store 100 ms
//    after the last change; each further change postpones it.
//  * save() cancels a pending write and writes now. A store whose file would exceed
//    kStoreFileMaxBytes is not written (the next start could not read it back).
// Writes are atomic (temporary file, fsync, rename) and the file is owner-only.
//
// Thread affinity: any thread; each operation is atomic on its own.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/files.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace framework {

using Json = nlohmann::json;

inline constexpr std::chrono::milliseconds kStoreSaveDelay{100};
// A store holds settings and sign-in records: kilobytes. The bounds only keep a hostile or broken
// file from hanging or crashing the start.
inline constexpr std::size_t kStoreFileMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kStoreMaxDepth = 64;

class Store {
 public:
  virtual ~Store() = default;
  virtual const std::string& name() const = 0;
  virtual const std::filesystem::path& path() const = 0;
  virtual std::optional<Json> get(const std::string& key) const = 0;
  virtual void set(const std::string& key, Json value) = 0;
  // Answers whether the key was present.
  virtual bool remove(const std::string& key) = 0;
  virtual void clear() = 0;
  virtual Result<void> save() = 0;
  virtual std::vector<std::string> keys() const = 0;
  virtual Json entries() const = 0;  // a copy of the whole object
};

class StoreService {
 public:
  using DataDir = std::function<Result<std::filesystem::path>()>;

  StoreService(Runtime& runtime, Files& files, DataDir data_dir);
  ~StoreService();

  Result<std::shared_ptr<Store>> open(const std::string& name);

  // Writes every store that has a pending write (used at exit).
  void flush_all();

 private:
  Runtime& runtime_;
  Files& files_;
  DataDir data_dir_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Store>> stores_;
};

}  // namespace framework
