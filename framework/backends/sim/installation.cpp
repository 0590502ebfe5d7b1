/*
 * Stands in for the installer of an update: installing a package only makes its version the
 * current one and appends it to a history. One mutex guards the version, the history and the
 * scripted failure.
 */
#include "framework/sim_installation.hpp"

#include <system_error>

namespace framework::sim {

SimInstallation::SimInstallation(std::string target, std::string installed_version)
    : target_(std::move(target)), version_(std::move(installed_version)) {}

std::string SimInstallation::target() const { return target_; }

Result<void> SimInstallation::install(const VerifiedPackage& package) {
  std::lock_guard lock(mutex_);
  if (failure_) return err(*failure_);
  std::error_code error;
  // The overload with an error code returns false where the other would throw, so a path that
  // can't be examined ends in the same error as a missing file.
  if (!std::filesystem::is_regular_file(package.file(), error)) {
    return err("the package " + package.file().string() + " is missing");
  }
  version_ = package.version();
  installed_.push_back(package.version());
  return ok();
}

std::string SimInstallation::installed_version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

std::vector<std::string> SimInstallation::installed() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

void SimInstallation::fail_install(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

}  // namespace framework::sim
