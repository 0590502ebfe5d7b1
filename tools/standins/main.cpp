// wexlor-standins: the local stand-ins of the remote services, each on its own loopback port.
//
//   wexlor-standins [--stt-port N] [--workspace-port N] [--recognisers N]
//
// A port of 0 takes any free one. Once every server listens, one line per service goes to
// standard output ("<service> <address>") and then "ready"; the program runs until SIGINT or
// SIGTERM.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "standins/speech_to_text.hpp"
#include "standins/workspace.hpp"

namespace {

struct Settings {
  int stt_port = 8791;
  int workspace_port = 8790;
  std::size_t recognisers = 2;
};

int usage(const char* message) {
  std::cerr << "wexlor-standins: " << message << "\n"
            << "usage: wexlor-standins [--stt-port N] [--workspace-port N] [--recognisers N]\n";
  return 2;
}

bool parse_number(std::string_view text, long low, long high, long& out) {
  char* end = nullptr;
  const std::string copy(text);
  const long value = std::strtol(copy.c_str(), &end, 10);
  if (copy.empty() || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

// One server on 127.0.0.1 and the thread that runs it.
struct Service {
  std::string name;
  std::string host;  // the host name its address is given with
  std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>();
  int port = 0;
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + std::string(arg)).c_str());
    long value = 0;
    if (arg == "--stt-port" && parse_number(argv[i + 1], 0, 65535, value)) {
      settings.stt_port = static_cast<int>(value);
    } else if (arg == "--workspace-port" && parse_number(argv[i + 1], 0, 65535, value)) {
      settings.workspace_port = static_cast<int>(value);
    } else if (arg == "--recognisers" && parse_number(argv[i + 1], 1, 64, value)) {
      settings.recognisers = static_cast<std::size_t>(value);
    } else {
      return usage(("bad argument " + std::string(arg) + " " + argv[i + 1]).c_str());
    }
    ++i;
  }

  // Block the stop signals in every thread; the main thread waits for them below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  standins::stt::Options stt_options;
  stt_options.max_recognisers = settings.recognisers;
  standins::stt::SpeechToText stt(stt_options);

  std::vector<Service> services;
  const auto add = [&](std::string name, std::string host, int port) -> httplib::Server& {
    Service& service = services.emplace_back();
    service.name = std::move(name);
    service.host = std::move(host);
    service.port = port;
    return *service.server;
  };
  stt.install(add("speech-to-text", "127.0.0.1", settings.stt_port));
  standins::workspace::install(add("workspace", "app.wexlor.localhost", settings.workspace_port));

  for (auto& service : services) {
    const int wanted = service.port;
    service.port = wanted == 0 ? service.server->bind_to_any_port("127.0.0.1")
                               : (service.server->bind_to_port("127.0.0.1", wanted) ? wanted : -1);
    if (service.port <= 0) {
      std::cerr << "wexlor-standins: " << service.name << " cannot listen on 127.0.0.1:" << wanted << "\n";
      return 1;
    }
    service.thread = std::thread([server = service.server.get()] { server->listen_after_bind(); });
  }
  // "ready" only once every loop runs: a stop() before that would be lost.
  for (const auto& service : services) {
    while (!service.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const auto& service : services) {
    std::cout << service.name << " http://" << service.host << ":" << service.port << "\n";
  }
  std::cout << "ready" << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  for (auto& service : services) service.server->stop();
  for (auto& service : services) service.thread.join();
  return 0;
}
