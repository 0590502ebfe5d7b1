/*
 * Runs a caller-owned httplib server on a separate thread; a set server_ marks that there is
 * something to stop and join.
 */
#include "support/loopback.hpp"

#include <httplib.h>

#include <chrono>

namespace wexlor::testing {

int LoopbackListener::start(httplib::Server& server) {
  // Assigning over a std::thread that is still joinable would terminate the program.
  stop();
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ < 1) return port_;
  server_ = &server;
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void LoopbackListener::stop() {
  if (server_ == nullptr) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_ = nullptr;
}

}  // namespace wexlor::testing
