#pragma once
// Serves an httplib server on 127.0.0.1, at a port the system picks, on a thread of its own, from
// start() (once its routes are set) until stop() or destruction: the one lifecycle of every
// loopback server in the suites. Declare it after the server it serves, so it stops first.
//
// Thread affinity: the test's thread.

#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace wexlor::testing {

class LoopbackListener {
 public:
  LoopbackListener() = default;
  ~LoopbackListener() { stop(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Binds and serves; answers the port, or a value below 1 when nothing could be bound (nothing
  // is served then). Returns once the server listens: a stop() before that would leave it
  // listening for ever.
  int start(httplib::Server& server);
  // Stops serving and joins the thread. Nothing when not serving.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server* server_ = nullptr;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace wexlor::testing
