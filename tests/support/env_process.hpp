#pragma once
// Just enough of a process for code that reads and sets environment variables: the environment
// is a plain map the test fills and reads back; output goes nowhere, exit and relaunch do nothing.
// Header-only, so that programs outside the test suites (the fuzz targets) can use it too.
//
// Thread affinity: one thread at a time.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/process.hpp"

namespace wexlor::testing {

class EnvProcess final : public framework::Process {
 public:
  std::map<std::string, std::string> env;

  std::optional<std::string> get_env(const std::string& name) override {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void set_env(const std::string& name, const std::string& value) override { env[name] = value; }
  void unset_env(const std::string& name) override { env.erase(name); }
  void write_stdout(std::string_view) override {}
  void write_stderr(std::string_view) override {}
  std::filesystem::path current_dir() override { return {}; }
  void exit(int) override {}
  framework::Result<void> relaunch() override { return framework::err("not in this test"); }
};

}  // namespace wexlor::testing
