/*
 * Derives an application's directories from one root and the identifier, without creating them.
 * With the root /tmp/r and the identifier app, logs go to /tmp/r/.local/share/app/logs.
 */
#include <utility>

#include "backend.hpp"

namespace framework::sim {

SimPaths::SimPaths(std::filesystem::path root, std::string identifier, std::optional<std::string> failure)
    : root_(std::move(root)), id_(std::move(identifier)), failure_(std::move(failure)) {}

Result<std::filesystem::path> SimPaths::home_dir() { return pick(root_); }
Result<std::filesystem::path> SimPaths::app_data_dir() { return pick(root_ / ".local" / "share" / id_); }
Result<std::filesystem::path> SimPaths::app_log_dir() { return pick(root_ / ".local" / "share" / id_ / "logs"); }
Result<std::filesystem::path> SimPaths::app_cache_dir() { return pick(root_ / ".cache" / id_); }
Result<std::filesystem::path> SimPaths::app_config_dir() { return pick(root_ / ".config" / id_); }
Result<std::filesystem::path> SimPaths::runtime_dir() { return pick(root_ / ".run" / id_); }

// The single place where the failure given at construction is applied, so either all lookups fail
// with that text or none does.
Result<std::filesystem::path> SimPaths::pick(std::filesystem::path path) const {
  if (failure_) return err(*failure_);
  return path;
}

}  // namespace framework::sim
