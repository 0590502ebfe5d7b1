#pragma once
// Installs the logging service for one test with its standard output collected in memory, no file
// and a fixed clock, so whole record lines can be compared. Removes the service afterwards.

#include <gmock/gmock.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/logging.hpp"

namespace wexlor::testing {

class LogCapture {
 public:
  // 2026-12-16T08:09:10Z
  static constexpr std::chrono::system_clock::time_point kNow{std::chrono::seconds(1797408550)};

  explicit LogCapture(framework::log::Config config = {}) {
    config.to_stdout = true;
    config.stdout_writer = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    if (!config.now) config.now = [] { return kNow; };
    install_result_ = framework::log::install(std::move(config));
  }
  ~LogCapture() { framework::log::shutdown(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static framework::log::Config all_levels() {
    framework::log::Config config;
    config.max_level = framework::log::Level::Trace;
    return config;
  }

  bool installed() const { return install_result_.ok(); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The line the service writes for a record at kNow.
  static std::string line(std::string_view target, framework::log::Level level, std::string_view message) {
    return framework::log::format_line(kNow, target, level, message) + "\n";
  }

  // The line of a failure record made from an error: the message, then where the error was made
  // (" (at <file>:<line>)"), which depends on the code's layout rather than on the behaviour.
  static ::testing::Matcher<std::string> failure_line(std::string_view target, framework::log::Level level,
                                                      std::string_view message) {
    return ::testing::MatchesRegex(regex_quoted(framework::log::format_line(kNow, target, level, message)) +
                                   " \\(at [a-z_/]+\\.(cpp|hpp):[0-9]+\\)\n");
  }

 private:
  static std::string regex_quoted(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  framework::Result<void> install_result_;
};

}  // namespace wexlor::testing
