// The development program that stands in for the remote services on loopback, so the application
// runs end to end on one machine. Each service listens on its own port of 127.0.0.1.
//
//   wexlor-dev-services [--only=NAME[,NAME...]] [--free-ports=yes] [--NAME-port=N]
//                       [--NAME-OPTION=VALUE ...]
//
// Port 0 picks a free port; --free-ports=yes does so for every service whose port is not given. Once every service
// listens, one line per service is printed: "NAME: http://HOST:PORT" (HOST is 127.0.0.1, or a name under
// .localhost for a service that must be reached by name). SIGINT or SIGTERM stops the program.

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orchestration.hpp"
#include "service.hpp"
#include "speech_to_text.hpp"
#include "update_host.hpp"
#include "workspace.hpp"

namespace {

using wexlor::dev_services::OptionError;
using wexlor::dev_services::Service;
using wexlor::dev_services::ServiceFactory;
using wexlor::dev_services::ServiceOptions;

struct ServiceEntry {
  std::string_view name;
  int default_port;  // the development build's address of the service uses it
  std::string_view summary;
  ServiceFactory create;
};

// The services, one row each.
const ServiceEntry kServices[] = {
    {"orchestration", WEXLOR_DEV_ORCHESTRATION_PORT, "POST /aiComplete, a paced event stream",
     &wexlor::dev_services::orchestration::create},
    {"speech-to-text", WEXLOR_DEV_SPEECH_TO_TEXT_PORT, "POST /api/transcribe, pocketsphinx on MP3 or WAV",
     &wexlor::dev_services::speech_to_text::create},
    {"workspace", WEXLOR_DEV_WORKSPACE_PORT, "the workspace web app's sign-in page, on app.wexlor.localhost",
     &wexlor::dev_services::workspace::create},
    {"update-host", WEXLOR_DEV_UPDATE_HOST_PORT, "GET /latest.json and the packages of --update-host-folder",
     &wexlor::dev_services::update_host::create},
};

void usage(std::ostream& out) {
  out << "usage: wexlor-dev-services [--only=NAME[,NAME...]] [--free-ports=yes] [--NAME-port=N] "
         "[--NAME-OPTION=VALUE ...]\n"
         "services:\n";
  for (const auto& entry : kServices) {
    out << "  " << entry.name << " (port " << entry.default_port << "): " << entry.summary << "\n";
  }
}

struct Running {
  const ServiceEntry* entry = nullptr;
  std::unique_ptr<Service> service;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
};

const ServiceEntry* find_service(std::string_view name) {
  for (const auto& entry : kServices) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string_view, ServiceOptions> options;
  std::map<std::string_view, int> ports;
  std::set<std::string_view> only;
  bool free_ports = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    }
    const auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string_view::npos) {
      std::cerr << "wexlor-dev-services: options are --key=value, not \"" << arg << "\"\n";
      usage(std::cerr);
      return 2;
    }
    const std::string_view key = arg.substr(2, eq - 2);
    const std::string_view value = arg.substr(eq + 1);
    if (key == "free-ports") {
      free_ports = value == "yes";
      continue;
    }
    if (key == "only") {
      std::size_t start = 0;
      for (;;) {
        const auto comma = value.find(',', start);
        const auto name = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!find_service(name)) {
          std::cerr << "wexlor-dev-services: no service named \"" << name << "\"\n";
          return 2;
        }
        only.insert(name);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      continue;
    }
    const ServiceEntry* owner = nullptr;
    for (const auto& entry : kServices) {
      if (key.size() > entry.name.size() + 1 && key.starts_with(entry.name) && key[entry.name.size()] == '-') {
        owner = &entry;
      }
    }
    if (!owner) {
      std::cerr << "wexlor-dev-services: unknown option --" << key << "\n";
      usage(std::cerr);
      return 2;
    }
    const std::string option(key.substr(owner->name.size() + 1));
    if (option == "port") {
      ServiceOptions port_only;
      port_only.add("port", std::string(value));
      try {
        const long port = port_only.get_number("port", owner->default_port);
        if (port > 65535) throw OptionError("option port must be below 65536");
        ports[owner->name] = static_cast<int>(port);
      } catch (const OptionError& e) {
        std::cerr << "wexlor-dev-services: " << owner->name << ": " << e.what() << "\n";
        return 2;
      }
      continue;
    }
    options[owner->name].add(option, std::string(value));
  }

  // Stop signals are taken by sigwait below; every server thread inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<Running> running;
  for (const auto& entry : kServices) {
    if (!only.empty() && !only.contains(entry.name)) continue;
    Running r;
    r.entry = &entry;
    try {
      r.service = entry.create(options[entry.name]);
    } catch (const OptionError& e) {
      std::cerr << "wexlor-dev-services: " << entry.name << ": " << e.what() << "\n";
      return 2;
    }
    r.server = std::make_unique<httplib::Server>();
    r.service->mount(*r.server);
    const int wanted = ports.contains(entry.name) ? ports[entry.name] : (free_ports ? 0 : entry.default_port);
    if (wanted == 0) {
      r.port = r.server->bind_to_any_port("127.0.0.1");
    } else if (r.server->bind_to_port("127.0.0.1", wanted)) {
      r.port = wanted;
    }
    if (r.port <= 0) {
      std::cerr << "wexlor-dev-services: " << entry.name << ": cannot listen on 127.0.0.1:" << wanted
                << " (is another copy running?)\n";
      return 1;
    }
    running.push_back(std::move(r));
  }
  for (auto& r : running) {
    httplib::Server* server = r.server.get();
    r.thread = std::thread([server] { server->listen_after_bind(); });
  }
  // A stop() that came before a server's loop runs would be lost: announce only running servers.
  for (const auto& r : running) {
    while (!r.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const auto& r : running) {
    std::cout << r.entry->name << ": http://" << r.service->host() << ":" << r.port << std::endl;
  }

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  for (auto& r : running) r.service->stop();
  for (auto& r : running) r.server->stop();
  for (auto& r : running) r.thread.join();
  return 0;
}
