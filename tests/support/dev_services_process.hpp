#pragma once
// The development stand-in program (tools/dev_services) run as a child process for a test: started
// with the given options, its services' addresses read from the lines it prints, stopped with
// SIGTERM when the object goes.

#include <sys/types.h>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wexlor::testing {

class DevServicesProcess {
 public:
  // Starts the program and waits (at most `wait`) until it printed the address of every service
  // it serves. Every service listens on a free port unless the options name one.
  explicit DevServicesProcess(std::vector<std::string> options,
                              std::chrono::milliseconds wait = std::chrono::seconds(10));
  ~DevServicesProcess();
  DevServicesProcess(const DevServicesProcess&) = delete;
  DevServicesProcess& operator=(const DevServicesProcess&) = delete;

  bool started() const { return !addresses_.empty(); }
  // "http://<host>:<port>" of a service (127.0.0.1, or a name under .localhost), or "" when it does
  // not run.
  std::string address(const std::string& service) const;
  // Sends SIGTERM and waits for the exit; answers the exit status (none when it did not end
  // within the wait, or was killed by a signal).
  std::optional<int> stop(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Everything the program printed so far.
  std::string output();

 private:
  void read_available(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
  std::map<std::string, std::string> addresses_;
};

// The path of the built program.
std::string dev_services_binary();

}  // namespace wexlor::testing
