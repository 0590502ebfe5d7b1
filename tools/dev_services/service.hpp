#pragma once
// One local stand-in of a remote service, as the development program serves it.
//
// Every service listens on its own loopback port with its own HTTP server; main.cpp keeps the
// table of services. To add one: write it in its own file (a class deriving from Service and a
// factory), then add one row to kServices in main.cpp with its name, its default port and its
// factory. Its options arrive from the command line as --<name>-<option>=<value>.
//
// Thread affinity: mount() and stop() run on the main thread; route handlers run on the server's
// worker threads, several at once.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class Server;
}

namespace wexlor::dev_services {

// The options given to one service, in command-line order; a key may repeat.
class ServiceOptions {
 public:
  void add(std::string key, std::string value) { values_.emplace_back(std::move(key), std::move(value)); }

  // The last value given for key, or fallback.
  std::string get(std::string_view key, std::string fallback = {}) const;
  std::vector<std::string> all(std::string_view key) const;
  // A whole non-negative number; throws OptionError for anything else.
  long get_number(std::string_view key, long fallback) const;
  // Throws OptionError naming the first key not in known (a mistyped option should not pass
  // silently).
  void check_known(const std::vector<std::string_view>& known) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// A refused command-line option; the text says which and why.
class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Service {
 public:
  virtual ~Service() = default;
  // Adds the service's routes.
  virtual void mount(httplib::Server& server) = 0;
  // The program is ending: cut long-running responses short.
  virtual void stop() {}
  // The host name its address is announced with: a service that must be reached under a
  // particular name (one that resolves to loopback) says so here.
  virtual std::string host() const { return "127.0.0.1"; }
};

using ServiceFactory = std::unique_ptr<Service> (*)(const ServiceOptions& options);

}  // namespace wexlor::dev_services
