#pragma once
// A sim desktop in a temporary home folder, with the process-wide logging and panic hook reset
// when the test ends (both outlive any one platform otherwise).

#include <filesystem>
#include <memory>
#include <string>

#include "framework/sim.hpp"
#include "support/temp_dir.hpp"

namespace wexlor::testing {

class SimDesktop {
 public:
  explicit SimDesktop(framework::sim::Options options = {});
  ~SimDesktop();

  framework::sim::SimPlatform& platform() { return *platform_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data_dir() const;
  std::filesystem::path log_dir() const;
  // The day log file's content ("" when missing).
  std::string log_text() const;

 private:
  TempDir home_;
  std::unique_ptr<framework::sim::SimPlatform> platform_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace wexlor::testing
