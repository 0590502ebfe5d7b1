#pragma once
// The process: environment, standard streams, working directory and exit.
//
// Thread affinity: any thread. exit() ends the process (or hands it to the relaunched program) on
// a real backend; the sim records it and relaunch().

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace framework {

class Process {
 public:
  virtual ~Process() = default;
  virtual std::optional<std::string> get_env(const std::string& name) = 0;
  virtual void set_env(const std::string& name, const std::string& value) = 0;
  virtual void unset_env(const std::string& name) = 0;
  virtual void write_stdout(std::string_view text) = 0;
  virtual void write_stderr(std::string_view text) = 0;
  virtual std::filesystem::path current_dir() = 0;
  // Flushes logs and ends the process with this status (the sim records it and returns).
  virtual void exit(int status) = 0;
  // Arranges for the same program to start afresh with the same arguments when this process ends
  // through exit(), in its place, after the exit handling. Fails, with the reason, and arranges
  // nothing when the program cannot be started (the sim records the request and succeeds unless
  // told to fail).
  virtual Result<void> relaunch() = 0;
};

}  // namespace framework
