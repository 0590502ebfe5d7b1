#include "framework/updater_service.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "framework/command_errors.hpp"
#include "framework/logging.hpp"
#include "framework/paths.hpp"
#include "framework/platform.hpp"
#include "framework/updater.hpp"

namespace framework {

namespace {

constexpr const char* kTarget = "framework::updater";

// The updates found by checks, by the rid handed to the page, with their verified packages.
class UpdaterState {
 public:
  UpdaterState(UpdaterOptions options, std::shared_ptr<HttpClient> http, Installation& installation, Runtime& runtime)
      : updater(std::move(options), std::move(http), installation, runtime), runtime(runtime) {}

  Updater updater;
  Runtime& runtime;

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

Result<std::uint64_t> rid_arg(const CommandCall& call) {
  auto it = call.args.find("rid");
  if (it == call.args.end())
    return err(invalid_args_text(call.command, "rid", missing_key_reason(call.command, "rid")));
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
    return err(invalid_args_text(call.command, "rid", "expected a resource id"));
  }
  return it->get<std::uint64_t>();
}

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

// The call's task. Its parameters live in the coroutine frame, so the work's captures outlive
// every suspension (a capturing lambda coroutine would not keep them).
Task<void> answer_task(std::shared_ptr<Responder> responder, std::function<Task<Result<JsonValue>>()> work) {
  try {
    auto result = co_await work();
    if (result) {
      responder->resolve(std::move(result).value());
    } else {
      responder->reject(result.error_text());
    }
  } catch (const TaskAborted&) {
    responder->reject("command aborted");
    throw;
  } catch (const std::exception& e) {
    responder->reject(e.what());
    throw;
  }
}

// Runs the command's work as a runtime task that answers the call; a panic still answers.
void answer_async(App& app, std::shared_ptr<Responder> responder, std::function<Task<Result<JsonValue>>()> work) {
  app.runtime().spawn(answer_task(std::move(responder), std::move(work)));
}

}  // namespace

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
      log::write(log::Level::Warn, kTarget,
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
    // What an earlier run's update left when it was cut short; nothing of this run has started.
    auto sweep = [state, &installation = built.platform().installation()] {
      const auto downloads = state->updater.remove_leftover_downloads();
      if (downloads > 0) {
        log::write(log::Level::Info, kTarget, "removed " + std::to_string(downloads) + " unfinished download(s)");
      }
      (void)installation.remove_leftovers();
    };
    built.runtime().spawn(std::function<void()>(std::move(sweep)));

    const bool offer = service_options.offer_updates;
    if (!offer) log::write(log::Level::Info, kTarget, "this build offers no updates: every check answers none");
    built.add_service_command("updater.check", [state, offer](App& app, CommandCall& call) {
      if (!offer) {
        call.responder->resolve(nullptr);
        return true;
      }
      answer_async(app, call.responder, [state]() -> Task<Result<JsonValue>> {
        auto found = co_await state->updater.check();
        if (!found) co_return Result<JsonValue>(found.error());
        if (!*found) co_return Result<JsonValue>(JsonValue(nullptr));
        const auto rid = state->remember(**found);
        co_return Result<JsonValue>(descriptor_json(rid, **found));
      });
      return true;
    });

    // Downloads and verifies; with install set, installs the verified package too.
    auto fetch = [state](bool install) {
      return [state, install](App& app, CommandCall& call) {
        auto rid = rid_arg(call);
        if (!rid) {
          call.responder->reject(rid.error_text());
          return true;
        }
        auto update = state->find(*rid);
        if (!update) {
          call.responder->reject("no update with rid " + std::to_string(*rid));
          return true;
        }
        auto progress = progress_to_pages(app, *rid);
        answer_async(app, call.responder,
                     [state, install, rid = *rid, update = std::move(*update), progress]() -> Task<Result<JsonValue>> {
                       auto package = co_await state->updater.download(update, progress);
                       if (!package) co_return Result<JsonValue>(package.error());
                       if (!install) {
                         state->keep_package(rid, std::move(package).value());
                         co_return Result<JsonValue>(JsonValue(nullptr));
                       }
                       auto job = [state, verified = std::move(package).value()] {
                         return state->updater.install(verified);
                       };
                       auto installed = co_await state->runtime.spawn_blocking(std::move(job));
                       if (!installed) co_return Result<JsonValue>(installed.error());
                       co_return Result<JsonValue>(JsonValue(nullptr));
                     });
        return true;
      };
    };
    built.add_service_command("updater.download", fetch(false));
    built.add_service_command("updater.download_and_install", fetch(true));

    built.add_service_command("updater.install", [state](App& app, CommandCall& call) {
      auto rid = rid_arg(call);
      if (!rid) {
        call.responder->reject(rid.error_text());
        return true;
      }
      auto package = state->take_package(*rid);
      if (!package) {
        call.responder->reject(state->find(*rid) ? "the update " + std::to_string(*rid) + " is not downloaded"
                                                 : "no update with rid " + std::to_string(*rid));
        return true;
      }
      answer_async(app, call.responder, [state, verified = std::move(*package)]() -> Task<Result<JsonValue>> {
        auto job = [state, verified] { return state->updater.install(verified); };
        auto installed = co_await state->runtime.spawn_blocking(std::move(job));
        if (!installed) co_return Result<JsonValue>(installed.error());
        co_return Result<JsonValue>(JsonValue(nullptr));
      });
      return true;
    });
    return ok();
  };
  return registration;
}

}  // namespace framework
