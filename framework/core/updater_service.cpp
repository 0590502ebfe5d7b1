#include "framework/updater_service.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/command.hpp"
#include "framework/command_errors.hpp"
#include "framework/logging.hpp"
#include "framework/paths.hpp"
#include "framework/platform.hpp"
#include "framework/updater.hpp"

namespace framework {

namespace {

constexpr const char* kUpdaterServiceLog = "framework::updater";

// The updates found by checks, by the rid handed to the page, with their verified packages.
class UpdaterState {
 public:
  UpdaterState(UpdaterOptions options, std::shared_ptr<HttpClient> http, Installation& installation, Runtime& runtime)
      : updater(std::move(options), std::move(http), installation, runtime), runtime(runtime) {}

  Updater updater;
  Runtime& runtime;
  // false: a build without updates (every check answers none).
  bool offer = true;

  std::uint64_t remember(UpdateDescriptor update) {
    std::lock_guard lock(mutex_);
    const auto rid = next_rid_++;
    updates_.emplace(rid, Entry{std::move(update), std::nullopt});
    return rid;
  }
  std::optional<UpdateDescriptor> find(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = updates_.find(rid);
    if (it == updates_.end()) return std::nullopt;
    return it->second.update;
  }
  void keep_package(std::uint64_t rid, VerifiedPackage package) {
    std::lock_guard lock(mutex_);
    if (auto it = updates_.find(rid); it != updates_.end()) it->second.package = std::move(package);
  }
  std::optional<VerifiedPackage> take_package(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = updates_.find(rid);
    if (it == updates_.end() || !it->second.package) return std::nullopt;
    auto package = std::move(it->second.package);
    it->second.package.reset();
    return package;
  }

 private:
  struct Entry {
    UpdateDescriptor update;
    std::optional<VerifiedPackage> package;
  };
  std::mutex mutex_;  // guards updates_ and next_rid_
  std::map<std::uint64_t, Entry> updates_;
  std::uint64_t next_rid_ = 1;
};

// The id of an update a check found, as the page hands it back.
struct Rid {
  static constexpr std::string_view kTypeScript = "number";
  std::uint64_t value = 0;
};

// What a check answers: none, or the update with the id the page names it by.
struct CheckAnswer {
  static constexpr std::string_view kTypeScript =
      "{ rid: number; currentVersion: string; version: string; date: string; body: string; rawJson: JsonValue } | "
      "null";
  std::optional<std::pair<std::uint64_t, UpdateDescriptor>> found;
  JsonValue to_json() const;
};

}  // namespace
}  // namespace framework

namespace framework::args {

template <>
struct Decoder<framework::Rid> {
  static Result<framework::Rid> decode(const Args& args, std::string_view key) {
    const auto* it = args.find(key);
    if (!it) return args.error(key, missing_key_reason(args.command(), key));
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) return args.error(key, "expected a resource id");
    return framework::Rid{it->get<std::uint64_t>()};
  }
};

}  // namespace framework::args

namespace framework {
namespace {

JsonValue descriptor_json(std::uint64_t rid, const UpdateDescriptor& update) {
  JsonValue value = JsonValue::object();
  value["rid"] = rid;
  value["currentVersion"] = update.current_version;
  value["version"] = update.version;
  value["date"] = update.date;
  value["body"] = update.body;
  value["rawJson"] = update.raw;
  return value;
}

DownloadProgressHandler progress_to_pages(App& app, std::uint64_t rid) {
  std::weak_ptr<App> weak = app.weak_from_this();
  return [weak, rid](const DownloadProgress& progress) {
    auto strong = weak.lock();
    if (!strong) return;
    JsonValue payload = JsonValue::object();
    payload["rid"] = rid;
    JsonValue data = JsonValue::object();
    switch (progress.kind) {
      case DownloadProgress::Kind::Started:
        payload["event"] = "Started";
        data["contentLength"] = progress.content_length ? JsonValue(*progress.content_length) : JsonValue(nullptr);
        break;
      case DownloadProgress::Kind::Chunk:
        payload["event"] = "Progress";
        data["chunkLength"] = progress.chunk_length;
        break;
      case DownloadProgress::Kind::Finished:
        payload["event"] = "Finished";
        break;
    }
    payload["data"] = std::move(data);
    // Chunks are reported from the network thread and the end from the download's task: both go
    // through the main queue, so pages see them in the order they happened (an emit made on the
    // main thread itself would overtake chunks still queued).
    strong->dispatch([weak, payload = std::move(payload)] {
      if (auto live = weak.lock()) (void)live->emit(kUpdaterProgressEvent, payload);
    });
  };
}

JsonValue CheckAnswer::to_json() const {
  if (!found) return JsonValue(nullptr);
  return descriptor_json(found->first, found->second);
}

// The handlers find the service's state in the application (registered by its init). Their
// parameters live in the coroutine frames, so they outlive every suspension.
std::shared_ptr<UpdaterState> state_of(App& app) { return app.try_state<UpdaterState>(); }

Task<Result<CheckAnswer>> check(App& app) {
  auto state = state_of(app);
  if (!state->offer) co_return CheckAnswer{};
  auto found = co_await state->updater.check();
  if (!found) co_return found.error();
  if (!*found) co_return CheckAnswer{};
  const auto rid = state->remember(**found);
  co_return CheckAnswer{std::make_pair(rid, std::move(**found))};
}

// Downloads and verifies; with install set, installs the verified package too.
Task<Result<void>> fetch(App& app, std::uint64_t rid, bool install) {
  auto state = state_of(app);
  auto update = state->find(rid);
  if (!update) co_return err("no update with rid " + std::to_string(rid));
  auto package = co_await state->updater.download(*update, progress_to_pages(app, rid));
  if (!package) co_return package.error();
  if (!install) {
    state->keep_package(rid, std::move(package).value());
    co_return ok();
  }
  auto job = [state, verified = std::move(package).value()] { return state->updater.install(verified); };
  auto installed = co_await state->runtime.spawn_blocking(std::move(job));
  if (!installed) co_return installed.error();
  co_return ok();
}

Task<Result<void>> download(App& app, Rid rid) { co_return co_await fetch(app, rid.value, false); }
Task<Result<void>> download_and_install(App& app, Rid rid) { co_return co_await fetch(app, rid.value, true); }

Task<Result<void>> install(App& app, Rid rid) {
  auto state = state_of(app);
  auto package = state->take_package(rid.value);
  if (!package) {
    co_return err(state->find(rid.value) ? "the update " + std::to_string(rid.value) + " is not downloaded"
                                         : "no update with rid " + std::to_string(rid.value));
  }
  auto job = [state, verified = std::move(*package)] { return state->updater.install(verified); };
  auto installed = co_await state->runtime.spawn_blocking(std::move(job));
  if (!installed) co_return installed.error();
  co_return ok();
}

}  // namespace

const std::vector<page_services::ServiceCommand>& updater_service_table() {
  static const std::vector<page_services::ServiceCommand> kTable = {
      {command::make("updater.check", check), true, "check"},
      {command::make("updater.download", download, {"rid"}), true, "download"},
      {command::make("updater.install", install, {"rid"}), true, "install"},
      {command::make("updater.download_and_install", download_and_install, {"rid"}), true, "downloadAndInstall"},
  };
  return kTable;
}

const std::vector<command::Command>& updater_commands() {
  static const std::vector<command::Command> kCommands = [] {
    std::vector<command::Command> rows;
    for (const auto& entry : updater_service_table()) rows.push_back(entry.row);
    return rows;
  }();
  return kCommands;
}

ServiceRegistration updater_service(UpdaterServiceOptions service_options) {
  ServiceRegistration registration;
  registration.name = "updater";
  registration.init = [service_options](App& built) -> Result<void> {
    auto settings = updater_settings_from(built.context().config.plugins);
    if (!settings) return settings.error();
    auto cache = built.platform().paths().app_cache_dir();
    UpdaterOptions options;
    options.settings = std::move(settings).value();
    options.current_version = built.context().config.version.value_or(built.package_info().version.to_string());
    options.download_dir = cache ? *cache / "updates" : std::filesystem::temp_directory_path() / "wexlor-updates";
    options.allow_insecure_loopback = service_options.allow_insecure_loopback;
    if (options.allow_insecure_loopback) {
      log::write(log::Level::Warn, kUpdaterServiceLog,
                 "updates may come over plain http from a loopback host (development build)");
    }
    std::shared_ptr<HttpClient> http = service_options.http;
    if (!http) {
      auto made = HttpClient::create({.connect_timeout = kUpdaterConnectTimeout});
      if (!made) return made.error();
      http = std::move(made).value();
    }
    auto state = std::make_shared<UpdaterState>(std::move(options), std::move(http), built.platform().installation(),
                                                built.runtime());
    state->offer = service_options.offer_updates;
    if (!state->offer)
      log::write(log::Level::Info, kUpdaterServiceLog, "this build offers no updates: every check answers none");
    // What an earlier run's update left when it was cut short, before anything of this run can
    // start an install: an interrupted placement is completed or undone here, so the program
    // runs with the files of its own version. Without one, this is a look into two folders.
    const auto downloads = state->updater.remove_leftover_downloads();
    if (downloads > 0) {
      log::write(log::Level::Info, kUpdaterServiceLog,
                 "removed " + std::to_string(downloads) + " unfinished download(s)");
    }
    (void)built.platform().installation().remove_leftovers();

    built.manage(state);
    for (const auto& row : updater_commands()) {
      if (auto added = built.add_command(row); !added) return added;
    }
    return ok();
  };
  return registration;
}

}  // namespace framework
