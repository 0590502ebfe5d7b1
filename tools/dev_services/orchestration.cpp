/*
 * Plays a canned voice action over HTTP: a POST to /aiComplete is parsed, checked and matched by
 * keywords to a tool and an answer, and the reply is streamed as server-sent events. The frames
 * are all built before the stream starts, so the content provider only waits and writes. Handlers
 * run on several server threads at once and share constant settings and one atomic stop flag,
 * which pause() polls so that a running stream ends soon after stop(). Route and provider hold a
 * pointer to the service, so it must outlive its server.
 */
#include "orchestration.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace wexlor::dev_services::orchestration {

namespace {

using Json = nlohmann::ordered_json;

struct Plan {
  std::string tool;
  std::string answer;
};

// Plain substring search, so a word also matches inside a longer one: "mail" is found in "email".
// The words must be given in lower case.
bool mentions(const std::string& lower, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return lower.find(w) != std::string::npos; });
}

// A tool and an answer that fit the request, so the toast shows something plausible.
Plan plan_for(const std::string& query) {
  std::string lower = query;
  // The lambda takes unsigned char because std::tolower is undefined for most negative values,
  // which the bytes of non-ASCII text can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The first match wins, so the order matters: "remind me to email Sam" becomes a task through
  // "remind", though it mentions mail too.
  if (mentions(lower, {"task", "todo", "remind", "milk", "add "})) {
    return {"createTask", "I added \"" + query + "\" to your tasks."};
  }
  if (mentions(lower, {"email", "mail", "message", "send"})) return {"sendEmail", "Your message is on its way."};
  if (mentions(lower, {"meeting", "schedule", "calendar"})) {
    return {"scheduleMeeting", "The meeting is in your calendar."};
  }
  return {"searchWorkspace", "Here is what I found for \"" + query + "\"."};
}

// The answer in a few pieces of whole words, as a model would stream it.
std::vector<std::string> deltas_of(const std::string& answer) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < answer.size()) {
    std::size_t end = answer.find(' ', start);
    // The space stays with the word before it, so the pieces joined together give back the answer
    // exactly.
    end = end == std::string::npos ? answer.size() : end + 1;
    words.push_back(answer.substr(start, end - start));
    start = end;
  }
  std::vector<std::string> pieces;
  // Rounded up, which keeps the count to four pieces at most: 6 words give (6 + 3) / 4 = 2 per
  // piece, so 3 pieces.
  const std::size_t per_piece = std::max<std::size_t>(1, (words.size() + 3) / 4);
  for (std::size_t i = 0; i < words.size(); i += per_piece) {
    std::string piece;
    for (std::size_t j = i; j < std::min(words.size(), i + per_piece); ++j) piece += words[j];
    pieces.push_back(piece);
  }
  return pieces;
}

// One server-sent event, ended by the blank line. dump() escapes line breaks inside strings, so
// the JSON fits on the single data line.
std::string frame(const Json& event) {
  return "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

// The request's fields, or the reason it is refused.
std::string check_request(const Json& body) {
  if (!body.is_object()) return "the body is not a JSON object";
  // contains() goes first because operator[] on a const object must not be asked for a missing
  // key.
  for (const char* key : {"query", "task", "userId", "businessDomain", "accessToken"}) {
    if (!body.contains(key) || !body[key].is_string()) return std::string("\"") + key + "\" must be a string";
  }
  if (body.contains("businessId") && !body["businessId"].is_string()) return "\"businessId\" must be a string";
  if (body.contains("isProperClient") && !body["isProperClient"].is_boolean()) {
    return "\"isProperClient\" must be a boolean";
  }
  // Empty means accepted. Empty field values pass as well; answer() turns an empty token into a
  // 401.
  return {};
}

class Orchestration final : public Service {
 public:
  Orchestration(std::set<std::string> rejected, std::chrono::milliseconds pause)
      : rejected_(std::move(rejected)), pause_(pause) {}

  void mount(httplib::Server& server) override {
    server.Post("/aiComplete",
                [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
  }

  void stop() override { stopping_ = true; }

 private:
  void answer(const httplib::Request& request, httplib::Response& response) {
    const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) {
      refuse(response, 400, "Bad request: the body is not JSON");
      return;
    }
    if (auto problem = check_request(body); !problem.empty()) {
      refuse(response, 400, "Bad request: " + problem);
      return;
    }
    const std::string token = body["accessToken"].get<std::string>();
    if (token.empty() || rejected_.contains(token)) {
      std::cout << "orchestration: refused an access token (401)" << std::endl;
      refuse(response, 401, "Access token rejected");
      return;
    }
    const std::string query = body["query"].get<std::string>();
    std::cout << "orchestration: action for " << body["userId"].get<std::string>() << "@"
              << body["businessDomain"].get<std::string>() << ": " << query << std::endl;

    const Plan plan = plan_for(query);
    std::vector<std::string> frames;
    frames.push_back(frame({{"type", "response.created"}, {"response", {{"status", "in_progress"}}}}));
    frames.push_back(
        frame({{"type", "response.mcp_call.in_progress"}, {"call", {{"name", plan.tool}, {"status", "in_progress"}}}}));
    frames.push_back(
        frame({{"type", "response.mcp_call.completed"}, {"call", {{"name", plan.tool}, {"status", "completed"}}}}));
    for (const auto& piece : deltas_of(plan.answer)) {
      frames.push_back(frame({{"type", "response.output_text.delta"}, {"delta", piece}}));
    }
    frames.push_back(
        frame({{"type", "response.content_part.done"}, {"part", {{"type", "output_text"}, {"text", plan.answer}}}}));
    frames.push_back(frame({{"type", "response.output_item.done"},
                            {"item", {{"status", "completed"}, {"content", Json::array({{{"text", plan.answer}}})}}}}));
    frames.push_back(frame({{"type", "response.completed"}, {"response", {{"status", "completed"}}}}));
    // Neither JSON nor a named event, so frame() cannot build it.
    frames.push_back("data: [DONE]\n\n");

    response.status = 200;
    response.set_header("Cache-Control", "no-cache");
    // The provider runs after answer() has returned, so it takes the frames with it instead of
    // referring to the local vector.
    response.set_chunked_content_provider("text/event-stream",
                                          [this, frames = std::move(frames)](std::size_t, httplib::DataSink& sink) {
                                            // One call writes the whole stream, the first frame
                                            // without a wait. With 300 ms pauses, an answer in 3
                                            // pieces makes 10 frames, whose 9 waits last 11
                                            // pauses, or 3.3 s. Returning false breaks off the
                                            // response.
                                            for (std::size_t i = 0; i < frames.size(); ++i) {
                                              // The tool takes longest, as a real one would.
                                              if (i > 0 && !pause(i == 2 ? 3 : 1)) return false;
                                              if (!sink.write(frames[i].data(), frames[i].size())) return false;
                                            }
                                            sink.done();
                                            return true;
                                          });
  }

  // Waits `times` pauses; false when the program is ending.
  bool pause(int times) {
    // Sleeps in steps of at most 20 ms up to a fixed deadline, so a long pause still notices
    // stop() quickly.
    const auto until = std::chrono::steady_clock::now() + pause_ * times;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_) return false;
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause_, std::chrono::milliseconds(20)));
    }
    return !stopping_;
  }

  static void refuse(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text, "text/plain");
  }

  const std::set<std::string> rejected_;
  const std::chrono::milliseconds pause_;
  // Set on the main thread while worker threads read it in pause(), hence atomic.
  std::atomic<bool> stopping_{false};
};

}  // namespace

std::unique_ptr<Service> create(const ServiceOptions& options) {
  // "port" is not listed because main() takes it out before the options get here.
  options.check_known({"reject-token", "pause-ms"});
  const auto tokens = options.all("reject-token");
  return std::make_unique<Orchestration>(std::set<std::string>(tokens.begin(), tokens.end()),
                                         std::chrono::milliseconds(options.get_number("pause-ms", 300)));
}

}  // namespace wexlor::dev_services::orchestration
