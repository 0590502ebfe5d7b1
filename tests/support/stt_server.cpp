/*
 * Records each upload under a single mutex, then holds its handler on a condition variable while
 * answers are held back, and only afterwards picks the reply: the answering function if one is
 * set, else the next scripted reply, else the default transcript. The same condition variable
 * wakes a test that waits for a number of uploads, so both sides check their state under that
 * mutex.
 */
#include "support/stt_server.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace wexlor::testing {

SttServer::Reply SttServer::transcript(const std::string& text) {
  return {200, nlohmann::json{{"text", text}, {"format_type", "dictation"}, {"confidence", 0.9}}.dump()};
}

SttServer::SttServer() {
  server_.Post("/api/transcribe", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    Upload upload;
    if (req.has_file("audio")) {
      const auto file = req.get_file_value("audio");
      upload.file_name = file.filename;
      upload.content_type = file.content_type;
      upload.data = file.content;
    }
    upload.at = framework::Clock::now();
    uploads_.push_back(upload);
    changed_.notify_all();
    // Waiting gives up the mutex, so more uploads can be recorded and release() can get in
    // meanwhile. The reply is chosen after the wait, so a script set during the hold still counts.
    changed_.wait(lock, [&] { return !held_ || stopping_; });
    Reply reply = transcript("hello world");
    if (answer_by_) {
      // Runs with the mutex held: the function must not call members that lock it, such as
      // uploads() or release().
      reply = answer_by_(upload);
    } else if (!replies_.empty()) {
      reply = replies_.front();
      replies_.pop_front();
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
  listener_.start(server_);
}

SttServer::~SttServer() {
  {
    std::lock_guard lock(mutex_);
    // Wakes handlers that are still held, which would otherwise go on waiting while the listener
    // stops.
    stopping_ = true;
    changed_.notify_all();
  }
  listener_.stop();
}

void SttServer::script(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  replies_.assign(replies.begin(), replies.end());
}

void SttServer::answer_by(std::function<Reply(const Upload&)> answer) {
  std::lock_guard lock(mutex_);
  answer_by_ = std::move(answer);
}

void SttServer::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void SttServer::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  changed_.notify_all();
}

std::vector<SttServer::Upload> SttServer::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

bool SttServer::wait_for_uploads(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return uploads_.size() >= count; });
}

}  // namespace wexlor::testing
