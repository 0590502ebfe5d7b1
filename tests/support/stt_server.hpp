#pragma once
// A loopback speech-to-text server for the suites: answers POST /api/transcribe from a script of
// replies, records every upload with the framework clock's time of arrival, and can hold answers
// back until the test lets them go (an upload still in flight).
//
// Thread affinity: the handlers run on the server's threads; every member may be called from the
// test's thread at any time.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "framework/clock.hpp"
#include "support/loopback.hpp"

namespace wexlor::testing {

class SttServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct Upload {
    std::string file_name;
    std::string content_type;
    std::string data;
    framework::Clock::time_point at;
  };

  // The answer given when the script is empty: a transcript of "hello world".
  static Reply transcript(const std::string& text);

  SttServer();
  ~SttServer();
  SttServer(const SttServer&) = delete;
  SttServer& operator=(const SttServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

  // Replies given in turn; then the default.
  void script(std::vector<Reply> replies);
  // Answers every upload by what it holds instead (the script is not used then).
  void answer_by(std::function<Reply(const Upload&)> answer);
  // While held, uploads are recorded at once but answered only after release().
  void hold();
  void release();
  std::vector<Upload> uploads() const;
  // Waits in real time until this many uploads arrived.
  bool wait_for_uploads(std::size_t count) const;

 private:
  httplib::Server server_;
  LoopbackListener listener_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Reply> replies_;
  std::function<Reply(const Upload&)> answer_by_;
  std::vector<Upload> uploads_;
  bool held_ = false;
  bool stopping_ = false;
};

}  // namespace wexlor::testing
