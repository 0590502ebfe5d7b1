#pragma once
// The per-user folders of the application. On Linux these follow the XDG base directories and
// are named after the bundle identifier.
//
// Thread affinity: any thread.

#include <cstddef>
#include <filesystem>

#include "framework/result.hpp"

namespace framework {

inline constexpr std::size_t kRuntimeNameRoom = 24;

class Paths {
 public:
  virtual ~Paths() = default;
  virtual Result<std::filesystem::path> home_dir() = 0;
  virtual Result<std::filesystem::path> app_data_dir() = 0;  // stores live here
  virtual Result<std::filesystem::path> app_log_dir() = 0;   // day log files
  virtual Result<std::filesystem::path> app_cache_dir() = 0;
  virtual Result<std::filesystem::path> app_config_dir() = 0;
  // Sockets, locks (owner-only). A socket named with up to kRuntimeNameRoom bytes fits an
  // address in it.
  virtual Result<std::filesystem::path> runtime_dir() = 0;

  // The web engine's own storage (local storage, cookies, databases) and its cache, in the
  // application's folders.
  virtual Result<std::filesystem::path> web_data_dir() {
    auto data = app_data_dir();
    if (!data) return data.error();
    return *data / "webview";
  }
  virtual Result<std::filesystem::path> web_cache_dir() {
    auto cache = app_cache_dir();
    if (!cache) return cache.error();
    return *cache / "webview";
  }
};

}  // namespace framework
