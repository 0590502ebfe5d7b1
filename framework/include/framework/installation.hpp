#pragma once
// The installed application as the updater sees it: which package target it takes and how a
// verified package replaces it. Restarting into what is installed is the process's relaunch.
//
// linux: the installed copy is what `cmake --install` put into a prefix (bin/<program> and the
// rest of its files), found from the running program's path; a package is a .tar.gz of such a
// tree. The prefix may be shared with other software (~/.local, /usr/local): an install touches
// only the package's own paths and the files an earlier update recorded as its own.
// sim: an installed version number and a record of installs.
//
// Thread affinity: any thread. install() blocks (unpacking); call it off the main thread.

#include <cstddef>
#include <filesystem>
#include <string>

#include "framework/result.hpp"

namespace framework {

class Updater;

// A downloaded package whose signature verified with the configured key. Only the updater makes
// one, so nothing unverified reaches install().
class VerifiedPackage {
 public:
  const std::filesystem::path& file() const { return file_; }
  const std::string& version() const { return version_; }

 private:
  friend class Updater;
  VerifiedPackage(std::filesystem::path file, std::string version)
      : file_(std::move(file)), version_(std::move(version)) {}
  std::filesystem::path file_;
  std::string version_;
};

class Installation {
 public:
  virtual ~Installation() = default;
  // The manifest's platform key for this build ("linux-x86_64").
  virtual std::string target() const = 0;
  // Replaces the installed copy's own files with the package's. A failure at any point leaves the
  // installed (and running) version whole; so does a kill, once remove_leftovers() has run.
  virtual Result<void> install(const VerifiedPackage& package) = 0;
  // Puts right what installs that were cut short (a kill, a crash, a power cut) left behind: the
  // installed copy is one version whole afterwards, the one whose program it holds. Call it at
  // start, before any install of this run; answers how many leftovers went.
  virtual std::size_t remove_leftovers() = 0;
};

}  // namespace framework
