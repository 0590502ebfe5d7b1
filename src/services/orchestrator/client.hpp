#pragma once
// The orchestration client: sends one voice-action request to the orchestration service and reads
// its answer, a stream of server-sent events, while it arrives. Each data line becomes an SseEvent
// that moves the action's phase (and so the toast); when the stream ends the end rule decides the
// action's outcome.
//
// Thread affinity: the operations run as tasks on the runtime; the client itself is a small value
// (a base address and a handle of the shared HTTP client), safe to copy and use from any thread.
// Body chunks come from the HTTP client's network thread through a queue and are read by the
// awaiting task, so nothing here runs on the network thread but the enqueueing.
//
// Failure texts: OrchestratorError (services/orchestrator.hpp) with the kinds and texts of the
// status table; a stream that breaks off mid-way ends as ActionFailed "Stream interrupted: " and
// the transport's description, never as a success with the partial answer. A stream cut by the
// whole-request time limit (the connection was fine), or after the service's last word (the
// "response.completed" event or the "[DONE]" marker), is decided by the end rule on what arrived.
// A peer that breaks the stream's bounds (a line or an answer past its limit) ends the action as
// ActionFailed "Stream interrupted: " and the bound it broke. Every text of the service that an
// error, a phase, an event or a log line quotes (tool names, statuses, failure messages, a
// refusal's body) is framework::http_body_excerpt of it; only the final answer of an action that
// completed is passed on whole, within kMaxResponseTextBytes.
//
// Bounds, each chosen for what it holds: a line is one event whose largest field is the final
// answer, shown in a 400-point toast (kMaxLineBytes); the answer text likewise
// (kMaxResponseTextBytes); the body channel holds at most kChannelBytes before the transfer stops
// reading from the connection; a refusal's body is read up to kMaxRefusalBodyBytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/http.hpp"
#include "framework/ipc.hpp"
#include "framework/runtime.hpp"
#include "services/action_state.hpp"
#include "services/orchestrator.hpp"

namespace wexlor::services::orchestrator::client {

inline constexpr char kActionPath[] = "/aiComplete";

inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
inline constexpr std::size_t kMaxResponseTextBytes = 1024 * 1024;
inline constexpr std::size_t kChannelBytes = 256 * 1024;
inline constexpr std::size_t kMaxRefusalBodyBytes = 64 * 1024;

// The JSON body of a request; its keys go out in the order of the fields (business_id left out
// when absent, is_proper_client when unset).
struct ActionRequest {
  std::string query;
  std::string task;
  std::optional<std::string> business_id;
  std::string user_id;
  std::string business_domain;
  std::string access_token;
  std::optional<bool> is_proper_client;
};
framework::JsonValue to_json(const ActionRequest& request);

// ---- stream records: every field optional, null meaning absent ----

struct McpCall {
  std::optional<std::string> name;
  std::optional<std::string> status;
};
struct SseError {
  std::optional<std::string> message;
};
struct SseResponse {
  std::optional<std::string> status;
  std::optional<SseError> error;
};
struct SsePart {
  std::optional<std::string> text;
};
struct SseContent {
  std::optional<std::string> text;
};
struct SseItem {
  std::optional<std::string> status;
  std::optional<std::vector<SseContent>> content;
};
struct SseEvent {
  std::optional<std::string> type;
  std::optional<McpCall> call;
  std::optional<std::string> delta;
  std::optional<bool> is_step;
  std::optional<std::uint32_t> step_n;
  std::optional<bool> is_step_done;
  std::optional<SseResponse> response;
  std::optional<SsePart> part;
  std::optional<SseItem> item;
};

// Reads one data-line payload. Fails on text that is not one JSON object, on a key that occurs
// twice in an object, and on a value of the wrong type in any field, used or not.
framework::Result<SseEvent> parse_sse_event(std::string_view payload);

// What one stream has gathered so far; owned by the reader, lent to the handler per event.
struct StreamState {
  std::string response_text;
  std::string last_tool_name;
  bool had_error = false;
  // Tool calls that ended, by outcome: an action whose tools all failed and which sent no text
  // did nothing, and ends as a failure rather than "Done".
  std::size_t tools_completed = 0;
  std::size_t tools_failed = 0;
  // Set by the handler when an event would take the answer past kMaxResponseTextBytes.
  std::optional<std::string> broken_bound;
  // The service said its last word ("response.completed" or "[DONE]"): a connection that fails
  // after it lost nothing of the action.
  bool service_finished = false;
};

// Splits decoded stream text into lines (trimmed of white space) as it arrives. Each byte is
// scanned once however the text is cut; a line longer than kMaxLineBytes before its line feed is
// a stream error. One reader.
class EventLineReader {
 public:
  explicit EventLineReader(std::size_t max_line_bytes = kMaxLineBytes) : max_line_bytes_(max_line_bytes) {}

  // Appends text and calls on_line for every line it completes, in order; on_line returns false
  // to stop (the rest stays unread). Fails with "event line longer than N bytes" once the line
  // waiting for its line feed is longer than the limit; the reader is of no further use then.
  template <typename OnLine>
  framework::Result<void> feed(std::string_view text, OnLine&& on_line);
  // Bytes of the line still waiting for its line feed.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
};

// ---- the response body as it arrives ----

struct BodyItem {
  enum class Kind { Chunk, ReadError };
  Kind kind = Kind::Chunk;
  std::string bytes;  // Chunk
  std::string error;  // ReadError: the transport's description
  // ReadError: Timeout when the whole-request limit cut the body.
  framework::HttpErrorKind error_kind = framework::HttpErrorKind::Other;
};

// A response body read item by item. Owned by one reader task.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next chunk or read error; none once the body ended normally. After a read error the
  // body yields nothing more.
  virtual framework::Task<std::optional<BodyItem>> next() = 0;
  // Drops the rest of the body, closing the connection.
  virtual void close() = 0;
};

// A streamed HTTP request whose body is handed over chunk by chunk: the network thread queues
// what arrives and the reading task takes it out. Once kChannelBytes are queued the transfer holds
// the body (reads nothing more from the connection) until the reader has taken half of them, so
// a peer faster than the reader costs no more memory; the whole-request limit keeps running.
// Any thread; one reader.
class HttpBodyChannel : public BodyStream, public std::enable_shared_from_this<HttpBodyChannel> {
 public:
  // Starts the request on the client; its body streams into the channel. The request must not
  // carry a stream handler of its own.
  static std::shared_ptr<HttpBodyChannel> start(framework::HttpClient& http, framework::Runtime& runtime,
                                                framework::HttpRequest request);
  ~HttpBodyChannel() override;

  // Waits for the response head: the status and headers once the first byte of the body (or the
  // end of a response without one) arrived; the send error when no response came.
  framework::Task<framework::HttpResult<framework::HttpResponseHead>> head();
  framework::Task<std::optional<BodyItem>> next() override;
  void close() override;

 private:
  HttpBodyChannel() = default;
  // A queue change: wakes the waiting reader. mutex_ not held.
  void notify(const std::shared_ptr<framework::Timer>& waiter);
  void on_chunk(const framework::HttpResponseHead& head, std::string_view chunk);
  void on_outcome(framework::HttpResult<framework::HttpResponse> outcome);
  template <typename Ready>
  framework::Task<void> wait_until(const Ready& ready);

  std::mutex mutex_;
  framework::HttpRequestHandle handle_;  // set once start() has it; a hold asked before waits
  std::optional<framework::HttpResponseHead> head_;
  std::optional<framework::HttpError> send_error_;  // no response at all
  std::deque<BodyItem> items_;
  std::size_t queued_bytes_ = 0;
  bool held_ = false;   // the transfer was asked to hold the body
  bool ended_ = false;  // nothing more will be queued
  std::shared_ptr<framework::Timer> waiter_;
};

// ---- the client ----

class OrchestratorClient {
 public:
  OrchestratorClient(std::string base_url, std::shared_ptr<framework::HttpClient> http_client);

  // The client of this build's orchestration service (a deployment setting) on the shared HTTP
  // client; reads no environment.
  static OrchestratorClient from_env(std::shared_ptr<framework::HttpClient> http_client);

  const std::string& base_url() const { return base_url_; }

  // Sends the command and reads the answer. Expects the phase Processing and a cleared
  // cancellation flag; every outcome decided here sets the phase Error before it returns.
  framework::Task<OrchestratorResult<ActionResult>> execute_action_streaming_with_state(
      std::string command, OrchestratorConfig config, framework::App& app,
      std::shared_ptr<action_state::ActionStateManager> state) const;

  // Applies one event to the stream state, moving the phase where the event says so.
  void handle_sse_event_with_state(framework::App& app, SseEvent event, StreamState& stream,
                                   action_state::ActionStateManager& state) const;

 private:
  std::string base_url_;
  std::shared_ptr<framework::HttpClient> http_client_;
};

// Reads the event stream to its end and decides the action's outcome (ActionFailed only).
framework::Task<OrchestratorResult<ActionResult>> read_event_stream(BodyStream& body,
                                                                    framework::Clock::time_point started,
                                                                    framework::App& app,
                                                                    action_state::ActionStateManager& state);

template <typename OnLine>
framework::Result<void> EventLineReader::feed(std::string_view text, OnLine&& on_line) {
  buffer_.append(text);
  std::size_t consumed = 0;
  bool stopped = false;
  bool too_long = false;
  for (;;) {
    const std::size_t feed = buffer_.find('\n', std::max(consumed, scanned_));
    if (feed == std::string::npos) break;
    if (feed - consumed > max_line_bytes_) {
      too_long = true;
      break;
    }
    const std::string_view line(buffer_.data() + consumed, feed - consumed);
    consumed = feed + 1;
    if (!on_line(line)) {
      stopped = true;
      break;
    }
  }
  if (consumed > 0) buffer_.erase(0, consumed);
  // After a stop the rest may hold line feeds not yet looked at.
  scanned_ = stopped ? 0 : buffer_.size();
  if (too_long || buffer_.size() > max_line_bytes_) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    scanned_ = 0;
    return framework::err("event line longer than " + std::to_string(max_line_bytes_) + " bytes");
  }
  return {};
}

// How an elapsed time is written in the completion record: "2.35s", "12.5ms", "800µs", "0ns".
std::string format_elapsed(framework::Clock::duration elapsed);

}  // namespace wexlor::services::orchestrator::client
