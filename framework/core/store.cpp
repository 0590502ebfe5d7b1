#include "framework/store.hpp"

#include <cstdint>
#include <ctime>
#include <utility>

#include "framework/clock.hpp"
#include "framework/json_reader.hpp"
#include "framework/logging.hpp"

namespace framework {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "framework::store";

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

constexpr JsonBounds kStoreFileBounds{kStoreMaxDepth, kStoreFileMaxBytes};

// One top-level key per line keeps the file readable; the values are written compact, since an
// indented dump grows with the nesting depth of a value.
std::string serialise(const Json& data) {
  // Replacing invalid UTF-8 keeps a bad value set by a caller from making the whole store unsavable.
  const auto compact = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
  if (data.empty()) return "{}\n";
  std::string text = "{";
  const char* separator = "\n  ";
  for (const auto& item : data.items()) {
    text += separator;
    text += compact(Json(item.key()));
    text += ": ";
    text += compact(item.value());
    separator = ",\n  ";
  }
  text += "\n}\n";
  return text;
}

class StoreImpl final : public Store, public std::enable_shared_from_this<StoreImpl> {
 public:
  // refusal: when set, the file holds content that could neither be used nor kept aside, and
  // every write is refused with this text instead of destroying it.
  StoreImpl(std::string name, fs::path path, Json data, std::optional<std::string> refusal, Runtime& runtime,
            Files& files)
      : name_(std::move(name)),
        path_(std::move(path)),
        refusal_(std::move(refusal)),
        runtime_(runtime),
        files_(files),
        data_(std::move(data)) {}

  const std::string& name() const override { return name_; }
  const fs::path& path() const override { return path_; }

  std::optional<Json> get(const std::string& key) const override {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
  }

  void set(const std::string& key, Json value) override {
    Change change;
    {
      std::lock_guard lock(mutex_);
      data_[key] = std::move(value);
      change = changed_locked();
    }
    schedule(change);
  }

  bool remove(const std::string& key) override {
    Change change;
    {
      std::lock_guard lock(mutex_);
      if (data_.erase(key) == 0) return false;
      change = changed_locked();
    }
    schedule(change);
    return true;
  }

  void clear() override {
    Change change;
    {
      std::lock_guard lock(mutex_);
      data_ = Json::object();
      change = changed_locked();
    }
    schedule(change);
  }

  Result<void> save() override {
    TaskHandle pending;
    {
      std::lock_guard lock(mutex_);
      pending = std::exchange(pending_, TaskHandle());
    }
    pending.abort();
    return *write_file(std::nullopt);
  }

  std::vector<std::string> keys() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(data_.size());
    for (const auto& item : data_.items()) names.push_back(item.key());
    return names;
  }

  Json entries() const override {
    std::lock_guard lock(mutex_);
    return data_;
  }

  bool has_unsaved_changes() const {
    std::lock_guard lock(mutex_);
    return dirty_;
  }

  // The service is going away: later changes stay in memory only, since the runtime and the file
  // access may no longer exist when a scheduled write would run.
  void detach() {
    TaskHandle pending;
    {
      std::lock_guard lock(mutex_);
      detached_ = true;
      pending = std::exchange(pending_, TaskHandle());
    }
    pending.abort();
  }

 private:
  struct Change {
    std::uint64_t generation = 0;  // 0: nothing to schedule
    Clock::time_point due;
  };

  // mutex_ held.
  Change changed_locked() {
    dirty_ = true;
    const std::uint64_t generation = ++generation_;
    if (detached_) return {};
    return {generation, Clock::now() + kStoreSaveDelay};
  }

  void schedule(const Change& change) {
    if (change.generation == 0) return;
    TaskHandle task = runtime_.spawn(write_later(runtime_, weak_from_this(), change.generation, change.due));
    TaskHandle superseded;
    {
      std::lock_guard lock(mutex_);
      // Two changes on different threads may reach this point out of order; the newer one keeps
      // its task either way, and the generation check makes an unaborted older task harmless.
      if (change.generation > pending_generation_) {
        superseded = std::exchange(pending_, task);
        pending_generation_ = change.generation;
      } else {
        superseded = task;
      }
    }
    superseded.abort();
  }

  static Task<void> write_later(Runtime& runtime, std::weak_ptr<StoreImpl> weak, std::uint64_t generation,
                                Clock::time_point due) {
    co_await runtime.sleep(due - Clock::now());
    auto self = weak.lock();
    if (!self) co_return;
    // The job captures only a raw pointer (self keeps the store alive): g++ 12 may destroy a
    // temporary argument of a co_await expression twice, which would release an owning capture
    // once too often.
    StoreImpl* store = self.get();
    auto outcome = co_await runtime.spawn_blocking([store, generation] { return store->write_file(generation); });
    if (outcome && !*outcome) {
      log::write(log::Level::Error, kLogTarget, "failed to save store " + self->name_ + ": " + outcome->error_text());
    }
  }

  // Writes the whole store. With a generation (a scheduled write) it writes only when no change
  // or save came after that generation; it then answers nothing when it had nothing to do.
  std::optional<Result<void>> write_file(std::optional<std::uint64_t> generation) {
    // Writes run one at a time and each takes its snapshot inside, so a file never goes back to
    // an older content than one already written.
    std::lock_guard writing(write_mutex_);
    std::string text;
    {
      std::lock_guard lock(mutex_);
      if (generation) {
        if (*generation != generation_ || !dirty_ || detached_) return std::nullopt;
      } else {
        ++generation_;  // an explicit save supersedes every write scheduled so far
      }
      text = serialise(data_);
      dirty_ = false;
    }
    Result<void> result;
    if (refusal_) {
      result = err(*refusal_);
    } else if (text.size() > kStoreFileMaxBytes) {
      // The next start could not read it back.
      result = err("store " + name_ + " is larger than " + std::to_string(kStoreFileMaxBytes) + " bytes; not saved");
    } else {
      result = files_.write_atomic(path_, text);
    }
    if (!result) {
      std::lock_guard lock(mutex_);
      dirty_ = true;  // so that flush_all tries again
    }
    return result;
  }

  const std::string name_;
  const fs::path path_;
  const std::optional<std::string> refusal_;
  Runtime& runtime_;
  Files& files_;

  // Lock order: write_mutex_ before mutex_. Neither is held while calling into the runtime.
  std::mutex write_mutex_;
  mutable std::mutex mutex_;  // guards every member below
  Json data_;
  std::uint64_t generation_ = 0;  // bumped by every change and every explicit save
  bool dirty_ = false;            // memory holds changes the file may not have
  bool detached_ = false;
  TaskHandle pending_;  // the scheduled write of the newest change
  std::uint64_t pending_generation_ = 0;
};

fs::path aside_path(Files& files, const fs::path& path) {
  const std::string base = path.string() + ".corrupt-" + utc_stamp();
  fs::path candidate(base);
  for (int n = 2; files.exists(candidate); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

struct Loaded {
  Json data = Json::object();
  std::optional<std::string> refusal;  // see StoreImpl
};

// The initial content of a store. Never fails: a file that exists but cannot be used (unreadable,
// not a regular file, too large, unparsable, nested too deep, not an object) gives an empty store,
// and is moved aside first so that the next save does not destroy it. When it cannot be moved,
// the store refuses to write over it.
Loaded load(Files& files, const fs::path& path) {
  auto read = files.read(path, kStoreFileMaxBytes);
  if (read && !read->has_value()) return {};

  std::string reason;
  if (!read) {
    reason = read.error_text();
  } else if (auto parsed = read_json(**read, kStoreFileBounds); !parsed) {
    // Not only syntax errors: a number beyond double range is refused too, and a file that
    // cannot be used must never keep the application from starting.
    reason = parsed.error_text();
  } else if (!parsed->is_object()) {
    reason = std::string("the content is a JSON ") + parsed->type_name() + ", not an object";
  } else {
    return {std::move(*parsed), std::nullopt};
  }
  const fs::path aside = aside_path(files, path);
  if (auto moved = files.rename(path, aside); moved) {
    log::write(log::Level::Warn, kLogTarget,
               "store file " + path.string() + " is unusable (" + reason + "); kept it as " + aside.string() +
                   " and started empty");
    return {};
  } else {
    log::write(log::Level::Error, kLogTarget,
               "store file " + path.string() + " is unusable (" + reason + ") and could not be kept aside (" +
                   moved.error_text() + "); started empty and will not overwrite it");
    return {Json::object(), "store file " + path.string() + " is unusable and was left in place; not overwriting it"};
  }
}

}  // namespace

StoreService::StoreService(Runtime& runtime, Files& files, DataDir data_dir)
    : runtime_(runtime), files_(files), data_dir_(std::move(data_dir)) {}

StoreService::~StoreService() {
  flush_all();
  std::map<std::string, std::shared_ptr<Store>> stores;
  {
    std::lock_guard lock(mutex_);
    stores.swap(stores_);
  }
  for (auto& entry : stores) std::static_pointer_cast<StoreImpl>(entry.second)->detach();
}

Result<std::shared_ptr<Store>> StoreService::open(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Error("invalid store name \"" + name + "\"");
  }
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(name); it != stores_.end()) return it->second;
  auto folder = data_dir_();
  if (!folder) return folder.error();
  fs::path path = *folder / name;
  // Writes that were cut short (a crash, a kill) leave their temporary copies, which may hold old
  // credentials and which nothing else would ever remove.
  if (const std::size_t removed = files_.remove_stale_temporaries(path); removed > 0) {
    log::write(log::Level::Info, kLogTarget,
               "removed " + std::to_string(removed) + " temporary file(s) of interrupted writes of store " + name);
  }
  Loaded loaded = load(files_, path);
  std::shared_ptr<Store> store = std::make_shared<StoreImpl>(name, std::move(path), std::move(loaded.data),
                                                             std::move(loaded.refusal), runtime_, files_);
  stores_.emplace(name, store);
  return store;
}

void StoreService::flush_all() {
  std::vector<std::shared_ptr<StoreImpl>> stores;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : stores_) stores.push_back(std::static_pointer_cast<StoreImpl>(entry.second));
  }
  for (auto& store : stores) {
    if (!store->has_unsaved_changes()) continue;
    if (auto saved = store->save(); !saved) {
      log::write(log::Level::Error, kLogTarget, "failed to save store " + store->name() + ": " + saved.error_text());
    }
  }
}

}  // namespace framework
