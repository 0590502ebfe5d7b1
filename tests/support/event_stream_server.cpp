/*
 * Serves one POST path on loopback and plays a StreamScript back as the chunked response body. The
 * handler records the request and copies the current script under mutex_, and the content provider
 * then works from that copy, so set_script() changes only the answers to later requests. The
 * destructor raises stopping_ before it stops the listener, which lets a response that is being
 * held open end early.
 */
#include "support/event_stream_server.hpp"

#include <httplib.h>

#include <utility>

namespace wexlor::testing {

EventStreamServer::EventStreamServer(std::string path) : server_(std::make_unique<httplib::Server>()) {
  server_->Post(path, [this](const httplib::Request& request, httplib::Response& response) {
    StreamScript script;
    {
      // The lock ends before the body is streamed: the pauses would otherwise block the test's
      // getters, and a before_piece hook that calls one would deadlock.
      std::lock_guard lock(mutex_);
      bodies_.push_back(request.body);
      content_types_.push_back(request.get_header_value("Content-Type"));
      for (const auto& [name, value] : request.headers) header_names_.push_back(name);
      script = script_;
    }
    response.status = script.status;
    response.set_chunked_content_provider(script.content_type,
                                          [this, script](std::size_t /*offset*/, httplib::DataSink& sink) {
                                            // One call plays the whole script, so the offset is
                                            // not needed. Three pieces with the default pause of
                                            // 15 ms wait twice, about 30 ms in all.
                                            for (std::size_t i = 0; i < script.pieces.size(); ++i) {
                                              if (i > 0) std::this_thread::sleep_for(script.pause);
                                              if (script.before_piece) script.before_piece(i);
                                              if (!sink.write(script.pieces[i].data(), script.pieces[i].size()))
                                                return false;
                                            }
                                            // Returning false without done() makes httplib drop
                                            // the connection, so the client never sees the final
                                            // chunk.
                                            if (script.end == StreamScript::End::Cut) return false;
                                            if (script.end == StreamScript::End::Hold) {
                                              // A hold ends when the time is up, the server stops
                                              // or the client leaves, and in each case the body
                                              // stays unfinished.
                                              const auto until = std::chrono::steady_clock::now() + script.hold;
                                              while (std::chrono::steady_clock::now() < until) {
                                                {
                                                  std::lock_guard lock(mutex_);
                                                  if (stopping_) return false;
                                                }
                                                if (sink.is_writable && !sink.is_writable()) return false;
                                                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                              }
                                              return false;
                                            }
                                            sink.done();
                                            return true;
                                          });
  });
  // One request per connection: a kept-alive connection would hold the server's stop for seconds.
  server_->set_keep_alive_max_count(1);
  listener_.start(*server_);
}

EventStreamServer::~EventStreamServer() {
  {
    // The lock must be released before the listener stops, because that joins threads whose
    // handlers take the same mutex.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  listener_.stop();
}

std::string EventStreamServer::base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

void EventStreamServer::set_script(StreamScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<std::string> EventStreamServer::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

std::vector<std::string> EventStreamServer::content_types() const {
  std::lock_guard lock(mutex_);
  return content_types_;
}

std::vector<std::string> EventStreamServer::header_names() const {
  std::lock_guard lock(mutex_);
  return header_names_;
}

// The blank line ends the event, so the JSON has to be on a single line.
std::string sse(const std::string& json) { return "data: " + json + "\n\n"; }

}  // namespace wexlor::testing
