#pragma once
// The sim backend's installed application: a version number and the packages installed over it,
// with a seam to make installs fail. Reached through SimPlatform.
//
// Thread affinity: any thread.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/installation.hpp"

namespace framework::sim {

class SimInstallation final : public Installation {
 public:
  SimInstallation(std::string target, std::string installed_version);

  std::string target() const override;
  // Records the package's version as installed; the package file must exist (a verified
  // download), and is left for the caller to remove.
  Result<void> install(const VerifiedPackage& package) override;
  // Nothing is unpacked in the sim, so nothing is left over.
  std::size_t remove_leftovers() override { return 0; }

  // ---- controls ----
  std::string installed_version() const;
  std::vector<std::string> installed() const;  // versions installed, in order
  void fail_install(std::optional<std::string> text);

 private:
  const std::string target_;
  mutable std::mutex mutex_;
  std::string version_;
  std::vector<std::string> installed_;
  std::optional<std::string> failure_;
};

}  // namespace framework::sim
