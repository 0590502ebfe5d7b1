#pragma once
// A loopback HTTP server on 127.0.0.1 (a free port) that answers every POST with a scripted
// response: a status, and a body written piece by piece as separate chunks with a pause between
// them, so the client receives the splits the test chose. The body can end normally, be cut off
// (the connection closed without the end of the chunked body), or be held open.
//
// Thread affinity: the controls are for the test's thread; the script's hook runs on the server's
// thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace httplib {
class Server;
}

namespace wexlor::testing {

struct StreamScript {
  enum class End { Close, Cut, Hold };

  int status = 200;
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause{15};
  End end = End::Close;
  std::chrono::milliseconds hold{0};  // Hold: how long to keep the connection open, silent
  // Runs before piece i is written (on the server thread).
  std::function<void(std::size_t)> before_piece;
  std::string content_type = "text/event-stream";
};

class EventStreamServer {
 public:
  explicit EventStreamServer(std::string path = "/aiComplete");
  ~EventStreamServer();
  EventStreamServer(const EventStreamServer&) = delete;
  EventStreamServer& operator=(const EventStreamServer&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;
  void set_script(StreamScript script);
  // The bodies and Content-Type headers of the requests received so far.
  std::vector<std::string> bodies() const;
  std::vector<std::string> content_types() const;
  // The names of every header of every request received so far.
  std::vector<std::string> header_names() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  LoopbackListener listener_;
  mutable std::mutex mutex_;
  StreamScript script_;
  std::vector<std::string> bodies_;
  std::vector<std::string> content_types_;
  std::vector<std::string> header_names_;
  bool stopping_ = false;
};

// One SSE data line with its line feed.
std::string sse(const std::string& json);

}  // namespace wexlor::testing
