#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "framework/logging.hpp"
#include "framework/text.hpp"

namespace framework::linux_backend {

namespace fs = std::filesystem;

namespace {

// The base directory rules ignore unset, empty and relative values.
std::optional<fs::path> absolute_env(const char* name) {
  std::lock_guard lock(environment_mutex());
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): under the lock
  if (value == nullptr || *value == '\0' || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// Creates dir (one level) owner-only, or accepts an existing one only when it is a real folder
// of ours that nobody else can enter.
Result<void> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("cannot create " + dir.string() + ": " + errno_text(errno));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return err("cannot inspect " + dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(info.st_mode)) return err(dir.string() + " is not a folder");
  if (info.st_uid != ::getuid()) return err(dir.string() + " belongs to another user");
  if ((info.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return err("cannot make " + dir.string() + " private: " + errno_text(errno));
  }
  return ok();
}

// Whether a socket named with up to kRuntimeNameRoom bytes fits an address in dir.
bool fits_socket_names(const fs::path& dir) {
  return dir.native().size() + 1 + kRuntimeNameRoom < sizeof(sockaddr_un{}.sun_path);
}

}  // namespace

Result<void> make_private_folder(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir.parent_path()) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return err("cannot create " + partial.string() + ": " + errno_text(errno));
    }
  }
  return ensure_private_dir(dir);
}

namespace {

class XdgPaths final : public Paths {
 public:
  XdgPaths(std::string identifier, fs::path shared_temp)
      : identifier_(std::move(identifier)), shared_temp_(std::move(shared_temp)) {}

  Result<fs::path> home_dir() override {
    if (auto home = absolute_env("HOME")) return *home;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      return err("could not determine the home folder");
    }
    return fs::path(found->pw_dir);
  }

  Result<fs::path> app_data_dir() override { return under("XDG_DATA_HOME", ".local/share"); }

  Result<fs::path> app_log_dir() override {
    auto data = app_data_dir();
    if (!data) return data.error();
    return *data / "logs";
  }

  Result<fs::path> app_cache_dir() override { return under("XDG_CACHE_HOME", ".cache"); }

  Result<fs::path> app_config_dir() override { return under("XDG_CONFIG_HOME", ".config"); }

  // A session runtime folder so deep that a socket in it would not fit an address (sun_path)
  // gives way to the stand-in, as one that is not the user's does.
  Result<fs::path> runtime_dir() override {
    std::optional<fs::path> base;
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) {
      const fs::path dir = *runtime / identifier_;
      if (fits_socket_names(dir)) {
        base = *runtime;
      } else if (!warned_long_.exchange(true)) {
        log::write(log::Level::Warn, "framework::linux::paths",
                   "runtime folder " + dir.string() + " is too long for a socket address; using a shorter one");
      }
    }
    if (!base) {
      auto stand_in = private_temp_base();
      if (!stand_in) return stand_in.error();
      base = *stand_in;
    }
    fs::path dir = *base / identifier_;
    if (auto made = ensure_private_dir(dir); !made) return made.error();
    return dir;
  }

 private:
  // Without a session's runtime folder, a private one in the shared temporary folder stands in;
  // it must be ours and closed to others, or another user could plant sockets in it. Anyone may
  // make that name first: then a folder in the user's own cache folder stands in, where no other
  // user can make it. Every process of the user finds that same folder, which the instance socket
  // needs (a second launch must find the first one's socket) as much as the tray needs a folder.
  //
  // The choice is checked again at every call: a cleaner of temporary files may have removed the
  // folder meanwhile, and it is then made again (or, when another user took the name meanwhile,
  // chosen anew).
  Result<fs::path> private_temp_base() {
    std::lock_guard lock(mutex_);
    if (temp_base_ && make_private_folder(*temp_base_)) return *temp_base_;
    const std::string name = "wexlor-runtime-" + std::to_string(::getuid());
    const fs::path usual = shared_temp_ / name;
    auto made = ensure_private_dir(usual);
    if (made) {
      temp_base_ = usual;
      return usual;
    }
    fs::path cache;
    if (auto base = absolute_env("XDG_CACHE_HOME")) {
      cache = *base;
    } else {
      auto home = home_dir();
      if (!home) return err(made.error_text() + "; " + home.error_text());
      cache = *home / ".cache";
    }
    const fs::path own = cache / name;
    if (auto made_own = make_private_folder(own); !made_own) {
      return err(made.error_text() + "; " + made_own.error_text());
    }
    log::write(log::Level::Warn, "framework::linux::paths",
               "runtime folder " + usual.string() + " is unusable (" + made.error_text() + "); using " + own.string());
    temp_base_ = own;
    return own;
  }

  Result<fs::path> under(const char* variable, const char* fallback_below_home) {
    if (auto base = absolute_env(variable)) return *base / identifier_;
    auto home = home_dir();
    if (!home) return home.error();
    return *home / fallback_below_home / identifier_;
  }

  const std::string identifier_;
  const fs::path shared_temp_;
  std::atomic<bool> warned_long_{false};
  std::mutex mutex_;
  std::optional<fs::path> temp_base_;  // chosen once, so every user of the folder finds the same
};

}  // namespace

std::unique_ptr<Paths> make_xdg_paths(std::string identifier, std::filesystem::path shared_temp) {
  return std::make_unique<XdgPaths>(std::move(identifier), std::move(shared_temp));
}

}  // namespace framework::linux_backend
