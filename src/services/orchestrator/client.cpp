/*
 * Sends an action to the orchestration service as one streaming POST and turns the answer into
 * phases and a final result. execute_action_streaming_with_state starts an HttpBodyChannel, waits
 * for its head and passes a 2xx body to read_event_stream; other statuses become errors. The
 * transport fills the channel's queue from its callbacks while one coroutine empties it, both
 * under the channel mutex. Chunks are decoded, split into lines and parsed, and the event handler
 * records what they say in a StreamState. Complete is set only after the body has ended, from what
 * that StreamState holds.
 */
#include "services/orchestrator/client.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/deployment.hpp"
#include "framework/json_reader.hpp"
#include "utils/log.hpp"
#include "utils/unicode.hpp"

namespace wexlor::services::orchestrator::client {

namespace asio = framework::asio;
namespace unicode = utils::unicode;
using action_state::ActionPhase;
using action_state::ActionStateManager;
using framework::JsonValue;

namespace {

constexpr std::string_view kTarget = "wexlor_app_lib::services::orchestrator::client";

// A cancellation has two texts: this one goes into the Error phase, kCancelledText into the
// returned error, where the ActionFailed prefix comes before it.
constexpr std::string_view kCancelledPhaseText = "Cancelled";
constexpr std::string_view kCancelledText = "Action cancelled";
constexpr std::string_view kNoResponseText = "Action failed - no response from server";
constexpr std::string_view kInterruptedPhaseText = "Connection lost before the action finished";
constexpr std::string_view kOversizedPhaseText = "The service sent more than an answer can hold";
constexpr std::string_view kFailedFallbackText = "Action failed";

// Asked before a debug line that needs a string built from the payload, so that a long stream does
// not pay for texts nobody logs.
bool debug_enabled() { return framework::log::enabled(framework::log::Level::Debug); }

// The service's words as an error, a phase, an event or a log line quotes them. The final answer
// alone is shown whole (within its bound): it is what the user asked for.
std::string service_excerpt(std::string_view text) { return framework::http_body_excerpt(text); }

// ---- reading the stream records ----

using Json = nlohmann::json;

// Thrown by the field readers when a value has the wrong type and caught in parse_sse_event; it
// must not leave that function, since the stream loop does not expect it.
struct Unreadable {};

// A field of an object: absent when missing or null.
const Json* field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Absent and wrong are different answers: a missing or null field gives nullopt, while a number or
// an object under this key throws and so refuses the whole record.
std::optional<std::string> text_field(const Json& object, const char* key) {
  const Json* value = field(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw Unreadable{};
  return value->get<std::string>();
}

std::optional<bool> bool_field(const Json& object, const char* key) {
  const Json* value = field(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) throw Unreadable{};
  return value->get<bool>();
}

std::optional<std::uint32_t> u32_field(const Json& object, const char* key) {
  const Json* value = field(object, key);
  if (!value) return std::nullopt;
  // The JSON library marks only non-negative integers as unsigned, so -1 and 2.0 are both refused
  // here. The range test must come before the cast, which would otherwise wrap 4294967296 to 0.
  if (!value->is_number_unsigned()) throw Unreadable{};
  const auto number = value->get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) throw Unreadable{};
  return static_cast<std::uint32_t>(number);
}

// The pointer leads into the parsed document and is good only while that document lives;
// read_event copies what it needs out of it before returning.
const Json* object_field(const Json& object, const char* key) {
  const Json* value = field(object, key);
  if (value && !value->is_object()) throw Unreadable{};
  return value;
}

// Copies the known fields of a record and ignores unknown ones. A present but empty object still
// sets its optional, so {"call": {}} gives a call without name or status, and the handler has to
// test each level.
SseEvent read_event(const Json& root) {
  if (!root.is_object()) throw Unreadable{};
  SseEvent event;
  event.type = text_field(root, "type");
  if (const Json* call = object_field(root, "call")) {
    event.call = McpCall{text_field(*call, "name"), text_field(*call, "status")};
  }
  event.delta = text_field(root, "delta");
  event.is_step = bool_field(root, "is_step");
  event.step_n = u32_field(root, "step_n");
  event.is_step_done = bool_field(root, "is_step_done");
  if (const Json* response = object_field(root, "response")) {
    SseResponse out;
    out.status = text_field(*response, "status");
    if (const Json* error = object_field(*response, "error")) out.error = SseError{text_field(*error, "message")};
    event.response = std::move(out);
  }
  if (const Json* part = object_field(root, "part")) event.part = SsePart{text_field(*part, "text")};
  if (const Json* item = object_field(root, "item")) {
    SseItem out;
    out.status = text_field(*item, "status");
    if (const Json* content = field(*item, "content")) {
      if (!content->is_array()) throw Unreadable{};
      std::vector<SseContent> entries;
      for (const Json& entry : *content) {
        // One entry that is not an object refuses the whole event, not just that entry. An empty
        // array is accepted and yields present but empty content.
        if (!entry.is_object()) throw Unreadable{};
        entries.push_back(SseContent{text_field(entry, "text")});
      }
      out.content = std::move(entries);
    }
    event.item = std::move(out);
  }
  return event;
}

// ---- the event handler's texts ----

void orchestrator_info(const std::string& message) { log_info(kTarget, message); }

// The short text for the phase, without the service's body. error_for makes the matching error
// with the detail: a 503 gives the phase "Server error" and an error whose detail is "Server
// error: " followed by the body excerpt.
std::string phase_text_for(int status) {
  if (status == 401 || status == 403) return "Authentication failed";
  if (status == 404) return "Service not found";
  if (status == 429) return "Rate limited - try again later";
  if (status >= 500 && status <= 599) return "Server error";
  return "HTTP error " + framework::http_status_text(status);
}

// Only 401 and 403 become Auth, which callers can branch on. The 404 and 429 answers leave the
// body out; it is still in the log line written before this call.
OrchestratorError error_for(int status, const std::string& body) {
  if (status == 401) return {ErrorKind::Auth, body};
  if (status == 403) return {ErrorKind::Auth, "Access denied: " + body};
  if (status == 404) return {ErrorKind::ActionFailed, "Orchestrator endpoint not found"};
  if (status == 429) return {ErrorKind::ActionFailed, "Rate limited - try again later"};
  if (status >= 500 && status <= 599) return {ErrorKind::ActionFailed, "Server error: " + body};
  return {ErrorKind::ActionFailed, "HTTP " + framework::http_status_text(status) + ": " + body};
}

// Applies one line of the stream.
void apply_line(const OrchestratorClient& client, framework::App& app, StreamState& stream, ActionStateManager& state,
                std::string_view raw) {
  const std::string_view line = unicode::trim_white_space(raw);
  // Only data lines carry anything used here: the event's type is read from the JSON itself, so
  // "event:" lines, comments and blank separators are dropped. Each data line is taken as a
  // complete record, never joined with the next.
  if (line.empty() || line.starts_with("event:") || !line.starts_with("data:")) return;
  const std::string_view payload = unicode::trim_white_space(line.substr(5));
  if (payload == "[DONE]") {
    log_debug(kTarget, "[ORCHESTRATOR] SSE stream done marker received");
    // The marker does not stop the reading; the loop goes on until the body ends. The flag matters
    // when the connection then fails: the answer counts as finished instead of interrupted.
    stream.service_finished = true;
    return;
  }
  if (debug_enabled()) {
    log_debug(kTarget, "[ORCHESTRATOR] SSE data: " + std::string(unicode::truncate_bytes(payload, 200)));
  }
  auto event = parse_sse_event(payload);
  if (!event) {
    if (debug_enabled()) {
      log_debug(kTarget,
                "[ORCHESTRATOR] Failed to parse SSE event: " + std::string(unicode::truncate_bytes(payload, 100)));
    }
    // An unreadable record is skipped and the stream goes on, so one odd event does not cost the
    // user the whole action.
    return;
  }
  client.handle_sse_event_with_state(app, std::move(*event), stream, state);
}

// Appends to the answer unless that takes it past its bound, which breaks the stream instead.
void grow_answer(StreamState& stream, std::string_view text, bool replace) {
  // A replacement is measured alone, an addition together with the text already held. On overflow
  // the held text stays as it was, and the first reason recorded is kept; read_event_stream sees
  // it and closes the body.
  if (text.size() > kMaxResponseTextBytes ||
      (!replace && stream.response_text.size() + text.size() > kMaxResponseTextBytes)) {
    if (!stream.broken_bound) {
      stream.broken_bound = "answer longer than " + std::to_string(kMaxResponseTextBytes) + " bytes";
    }
    return;
  }
  if (replace) {
    stream.response_text.assign(text);
  } else {
    stream.response_text.append(text);
  }
}

}  // namespace

// ---- request ----

JsonValue to_json(const ActionRequest& request) {
  JsonValue out = JsonValue::object();
  out["query"] = request.query;
  out["task"] = request.task;
  // An optional setting that is absent leaves its key out of the body instead of sending null.
  if (request.business_id) out["businessId"] = *request.business_id;
  out["userId"] = request.user_id;
  out["businessDomain"] = request.business_domain;
  out["accessToken"] = request.access_token;
  if (request.is_proper_client) out["isProperClient"] = *request.is_proper_client;
  return out;
}

framework::Result<SseEvent> parse_sse_event(std::string_view payload) {
  // The parser keeps the last of two equal keys; a record with a key twice is refused instead.
  framework::JsonBounds bounds{32, 1024 * 1024};
  // Without this, {"type":"a","type":"b"} would quietly read as "b".
  bounds.refuse_duplicate_keys = true;
  auto read = framework::read_json(payload, bounds);
  if (!read) return framework::err("unreadable event");
  const Json& root = *read;
  try {
    return read_event(root);
  } catch (const Unreadable&) {
    return framework::err("unreadable event");
  }
}

// ---- body channel ----

std::shared_ptr<HttpBodyChannel> HttpBodyChannel::start(framework::HttpClient& http, framework::Runtime& runtime,
                                                        framework::HttpRequest request) {
  std::shared_ptr<HttpBodyChannel> channel(new HttpBodyChannel());
  // The transfer's callbacks hold only weak references. A strong one would keep the channel alive
  // for as long as the request runs, and dropping the channel could then no longer stop it.
  std::weak_ptr<HttpBodyChannel> weak = channel;
  request.stream([weak](const framework::HttpResponseHead& head, std::string_view chunk) {
    auto self = weak.lock();
    if (!self) return false;  // nobody reads any more: stop the transfer
    self->on_chunk(head, chunk);
    return true;
  });
  // From here on chunks may arrive on another thread, before handle_ is stored below. on_chunk
  // then notes the hold in held_, and the block under the lock applies it to the real handle.
  auto started = http.start(std::move(request));
  {
    std::lock_guard lock(channel->mutex_);
    channel->handle_ = started;
    if (channel->held_) started.hold_body(true);  // filled up before the handle was here
  }
  // The outcome says when the body ended and how; hand it to the channel when it comes.
  auto forward = [](framework::HttpRequestHandle handle,
                    std::weak_ptr<HttpBodyChannel> target) -> framework::Task<void> {
    auto outcome = co_await handle.response();
    if (auto self = target.lock()) self->on_outcome(std::move(outcome));
  };
  // The coroutine gets the handle and the channel as parameters, which are copied into its frame.
  // Captures would live in the lambda object, which is gone once start() returns, while the task
  // is still waiting for the outcome.
  runtime.spawn(forward(started, weak));
  return channel;
}

// Dropping the last reference ends the transfer, so a reader that returns early or is aborted
// needs no cleanup of its own.
HttpBodyChannel::~HttpBodyChannel() {
  framework::HttpRequestHandle handle;
  {
    std::lock_guard lock(mutex_);
    handle = handle_;
  }
  handle.cancel();
}

// Called after the channel lock is released. A cancel made directly could fall between the
// reader's unlock and its async_wait, find nothing pending and be lost, leaving the reader asleep
// with an item in the queue.
void HttpBodyChannel::notify(const std::shared_ptr<framework::Timer>& waiter) {
  if (!waiter) return;
  // Posted to the reader's own executor: it runs only after the reader suspended in its wait.
  asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
}

void HttpBodyChannel::on_chunk(const framework::HttpResponseHead& head, std::string_view chunk) {
  std::shared_ptr<framework::Timer> waiter;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    if (!head_) head_ = head;
    // The chunk that reaches kChannelBytes is still queued, so no byte is lost; the limit decides
    // when the transfer pauses and is not a hard cap on the queue. Chunks after ended_ are dropped
    // because the reader has closed the channel.
    items_.push_back(BodyItem{BodyItem::Kind::Chunk, std::string(chunk), {}});
    queued_bytes_ += chunk.size();
    if (queued_bytes_ >= kChannelBytes && !held_) {
      held_ = true;
      handle_.hold_body(true);  // no handle yet: start() applies it
    }
    waiter = waiter_;
  }
  notify(waiter);
}

// Sorts the ways a request can end. A failure before any head becomes send_error_, which head()
// returns; a failure after it becomes a ReadError item behind the chunks already queued, so the
// reader gets those first. A response without body chunks gets its head here, as on_chunk never
// ran.
void HttpBodyChannel::on_outcome(framework::HttpResult<framework::HttpResponse> outcome) {
  std::shared_ptr<framework::Timer> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      if (outcome.ok()) {
        auto& response = outcome.value();
        if (!head_) head_ = framework::HttpResponseHead{response.status, response.headers};
        if (response.body_error) {
          items_.push_back(
              BodyItem{BodyItem::Kind::ReadError, {}, response.body_error->message, response.body_error->http_kind});
        }
      } else if (!head_) {
        send_error_ = outcome.error();
      } else {
        items_.push_back(BodyItem{BodyItem::Kind::ReadError, {}, outcome.error().message, outcome.error().http_kind});
      }
      // Set after the last item is queued and under the same lock, so next() hands out what is
      // left before it reports the end.
      ended_ = true;
    }
    waiter = waiter_;
  }
  notify(waiter);
}

// Sleeps until ready() holds, testing it only under the lock. The timer never runs out by itself;
// notify() cancels it to wake the reader, and the loop tests again because a wake-up may concern
// something else. There is one waiter_ slot, so only one coroutine may wait on a channel at a
// time.
template <typename Ready>
framework::Task<void> HttpBodyChannel::wait_until(const Ready& ready) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<framework::Timer>(executor);
  timer->expires_at(framework::Clock::time_point::max());
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ready()) {
        waiter_.reset();
        break;
      }
      // Stored under the same lock as the failed test: a chunk that comes right after the unlock
      // already finds the timer and wakes it.
      waiter_ = timer;
    }
    boost::system::error_code ec;
    try {
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (const boost::system::system_error&) {
      // If the coroutine is already cancelled, the co_await itself can throw, past redirect_error;
      // both ways out are reported as TaskAborted.
      throw framework::TaskAborted();
    }
    // A wake-up by notify() and a cancelled task both end the wait with the same error code, so
    // the coroutine's cancellation state has to tell them apart.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) throw framework::TaskAborted();
    timer->expires_at(framework::Clock::time_point::max());
  }
}

// Takes nothing from the queue: the chunk that brought the head is still there for next(). Only
// one of head_ and send_error_ is ever set, since on_outcome stores the error only when no head
// has come.
framework::Task<framework::HttpResult<framework::HttpResponseHead>> HttpBodyChannel::head() {
  co_await wait_until([this] { return head_.has_value() || send_error_.has_value(); });
  std::lock_guard lock(mutex_);
  if (head_) co_return *head_;
  co_return *send_error_;
}

// Gives the items in arrival order; nullopt means the body has ended and the queue is empty. A
// failed read is an item of its own, so a loop that tests only for nullopt would miss it.
framework::Task<std::optional<BodyItem>> HttpBodyChannel::next() {
  co_await wait_until([this] { return !items_.empty() || ended_; });
  std::lock_guard lock(mutex_);
  if (items_.empty()) co_return std::nullopt;
  BodyItem item = std::move(items_.front());
  items_.pop_front();
  queued_bytes_ -= item.bytes.size();
  // The transfer pauses at kChannelBytes but resumes only at half of it. With a single threshold,
  // a full queue would switch the hold on and off with almost every chunk.
  if (held_ && queued_bytes_ <= kChannelBytes / 2) {
    held_ = false;
    handle_.hold_body(false);
  }
  co_return item;
}

void HttpBodyChannel::close() {
  // Outside the lock: cancel() waits for a running chunk handler, which takes it.
  framework::HttpRequestHandle handle;
  {
    std::lock_guard lock(mutex_);
    handle = handle_;
  }
  handle.cancel();
  std::lock_guard lock(mutex_);
  // What was queued is thrown away, and ended_ makes later callbacks do nothing and next() return
  // nullopt at once.
  items_.clear();
  queued_bytes_ = 0;
  ended_ = true;
}

// ---- client ----

OrchestratorClient::OrchestratorClient(std::string base_url, std::shared_ptr<framework::HttpClient> http_client)
    : base_url_(std::move(base_url)), http_client_(std::move(http_client)) {}

// The address is the deployment constant; no environment variable is read here.
OrchestratorClient OrchestratorClient::from_env(std::shared_ptr<framework::HttpClient> http_client) {
  return OrchestratorClient(std::string(config::kOrchestratorBaseUrl), std::move(http_client));
}

// The settings, the command and the state are taken by value or shared ownership because the
// coroutine outlives the call that starts it; app is a reference and must outlive the action.
// Every return after the start sets a final phase first, so the toast does not stay in a running
// one.
framework::Task<OrchestratorResult<ActionResult>> OrchestratorClient::execute_action_streaming_with_state(
    std::string command, OrchestratorConfig config, framework::App& app,
    std::shared_ptr<ActionStateManager> state) const {
  ActionRequest request{
      command, command, config.business_id, config.user_id, config.business_domain, config.access_token, true};
  orchestrator_info("[ORCHESTRATOR] Sending streaming request to: " + base_url_ +
                    " (task: " + std::to_string(command.size()) + " chars)");
  log_debug(kTarget, "[ORCHESTRATOR] Task: " + command);
  const auto started = framework::Clock::now();

  // Checked before the request exists, so the service never hears of an action cancelled this
  // early. The flag is not cleared here: one left over from an earlier action would stop this one
  // too.
  if (state->is_cancelled()) {
    orchestrator_info("[ORCHESTRATOR] Action cancelled before request");
    state->set_phase(ActionPhase::error(std::string(kCancelledPhaseText)), app);
    co_return OrchestratorError(ErrorKind::ActionFailed, std::string(kCancelledText));
  }

  auto http_request = framework::HttpRequest::post(base_url_ + kActionPath).json(to_json(request));
  auto body = HttpBodyChannel::start(*http_client_, app.runtime(), std::move(http_request));
  auto head = co_await body->head();
  if (!head) {
    const framework::HttpError& failure = head.error();
    log_error(kTarget, "[ORCHESTRATOR] Request failed: " + failure.message);
    // A refused certificate or a failed handshake is no network outage: it is ActionFailed.
    const bool network = failure.http_kind == framework::HttpErrorKind::Connect ||
                         failure.http_kind == framework::HttpErrorKind::Timeout;
    if (network) {
      // The phase needs the prefix written out, while OrchestratorError adds it from its kind.
      // With the failure "timed out" both read "Network error: timed out".
      state->set_phase(ActionPhase::error("Network error: " + failure.message), app);
      co_return OrchestratorError(ErrorKind::Network, failure.message);
    }
    state->set_phase(ActionPhase::error(failure.message), app);
    co_return OrchestratorError(ErrorKind::ActionFailed, failure.message);
  }

  const int status = head->status;
  log_debug(kTarget, "[ORCHESTRATOR] Response status: " + framework::http_status_text(status));
  if (status < 200 || status > 299) {
    // Read only to be quoted: up to its bound, then the connection is closed.
    std::string text;
    bool readable = true;
    bool complete = true;
    while (auto item = co_await body->next()) {
      if (item->kind == BodyItem::Kind::ReadError) {
        readable = false;
        break;
      }
      text += item->bytes;
      // Tested after the append, so the text can pass the bound by part of one chunk. complete
      // then tells the excerpt that the body was cut short.
      if (text.size() > kMaxRefusalBodyBytes) {
        complete = false;
        body->close();
        break;
      }
    }
    // A body that failed midway is not quoted at all; the status alone then decides the phase and
    // the kind of error.
    if (!readable) text.clear();
    text = framework::http_body_excerpt(text, framework::kBodyExcerptBytes, complete);
    log_error(kTarget, "[ORCHESTRATOR] HTTP error: " + framework::http_status_text(status) + " - " + text);
    state->set_phase(ActionPhase::error(phase_text_for(status)), app);
    co_return error_for(status, text);
  }

  orchestrator_info("[ORCHESTRATOR] Starting SSE stream processing");
  // body and state are passed as references, which holds because this frame owns both and stays
  // alive until the inner coroutine is done.
  co_return co_await read_event_stream(*body, started, app, *state);
}

// Applies one event to the stream record and, for tool starts and failures, to the phase. Nothing
// here ends the stream or sets Complete: read_event_stream decides that once the body is over. An
// event without a type is ignored.
void OrchestratorClient::handle_sse_event_with_state(framework::App& app, SseEvent event, StreamState& stream,
                                                     ActionStateManager& state) const {
  if (!event.type || event.type->empty()) return;
  const std::string& type = *event.type;

  if (type == "response.created") {
    orchestrator_info("[ORCHESTRATOR] Response created - action started");
  } else if (type == "response.output_text.delta") {
    if (event.delta) grow_answer(stream, *event.delta, false);
  } else if (type == "response.content_part.done") {
    if (event.part && event.part->text && !event.part->text->empty()) {
      if (debug_enabled()) {
        log_debug(kTarget, "[ORCHESTRATOR] Content part done, text: " +
                               std::string(unicode::truncate_bytes(*event.part->text, 100)));
      }
      // The finished part holds the whole text and so replaces the pieces: after the deltas "Hel"
      // and "lo", a part "Hello" leaves "Hello", where appending would give "HelloHello".
      grow_answer(stream, *event.part->text, true);
    }
  } else if (type == "response.output_item.done") {
    if (!event.item) return;
    if (event.item->status) {
      orchestrator_info("[ORCHESTRATOR] Output item done, status: " + service_excerpt(*event.item->status));
      if (*event.item->status == "failed") stream.had_error = true;
    }
    // A fallback for a service that sent neither deltas nor a finished part; text already
    // collected wins, and only the first content entry is looked at.
    if (stream.response_text.empty() && event.item->content && !event.item->content->empty()) {
      const auto& first = event.item->content->front();
      if (first.text && !first.text->empty()) grow_answer(stream, *first.text, true);
    }
  } else if (type == "response.mcp_call.in_progress") {
    if (event.call && event.call->name) {
      std::string name = service_excerpt(*event.call->name);
      orchestrator_info("[ORCHESTRATOR] Tool started: " + name);
      // Kept for two uses: it names the tool when the completed event carries no name, and a
      // non-empty value tells the end of the stream that a tool was started.
      stream.last_tool_name = name;
      state.set_phase(ActionPhase::executing_tool(std::move(name)), app);
    }
  } else if (type == "response.mcp_call.completed") {
    if (!event.call) return;
    // A missing status reads as "unknown" and so counts as a failed tool. A failed tool does not
    // set had_error, because the service may recover and still answer; the counters are weighed at
    // the end.
    const std::string status = service_excerpt(event.call->status.value_or("unknown"));
    const std::string name = event.call->name ? service_excerpt(*event.call->name) : stream.last_tool_name;
    if (status == "completed") {
      orchestrator_info("[ORCHESTRATOR] Tool completed: " + name);
      ++stream.tools_completed;
      state.announce_tool_done(name, app);
    } else {
      log_error(kTarget, "[ORCHESTRATOR] Tool failed: " + name + " (status: " + status + ")");
      ++stream.tools_failed;
    }
  } else if (type == "response.failed") {
    stream.had_error = true;
    std::string message;
    // Text already received is preferred over the service's error message, and "Unknown error" is
    // used when there is neither. The Error phase set below is left in place at the end of the
    // stream.
    if (!stream.response_text.empty()) {
      message = service_excerpt(stream.response_text);
    } else if (event.response && event.response->error && event.response->error->message) {
      message = service_excerpt(*event.response->error->message);
    } else {
      message = "Unknown error";
    }
    log_error(kTarget, "[ORCHESTRATOR] Response failed: " + message);
    state.set_phase(ActionPhase::error(message), app);
  } else if (type == "response.completed") {
    orchestrator_info("[ORCHESTRATOR] Response completed successfully");
    stream.service_finished = true;
  } else if (debug_enabled()) {
    log_debug(kTarget, "[ORCHESTRATOR] Unhandled event type: " + type);
  }
}

// ---- the stream ----

framework::Task<OrchestratorResult<ActionResult>> read_event_stream(BodyStream& body,
                                                                    framework::Clock::time_point started,
                                                                    framework::App& app, ActionStateManager& state) {
  // The handler never uses the client's settings; it is a member only to keep the pair together.
  const OrchestratorClient handler(std::string(), nullptr);
  // Lives for one stream, together with the decoder and the line reader, which keep unfinished
  // characters and lines from one chunk to the next; sharing them between streams would mix two
  // answers.
  StreamState stream;
  unicode::Utf8StreamDecoder decoder;
  EventLineReader lines;
  std::string text;
  std::optional<std::string> interrupted;  // why the stream did not end as the service meant it to

  while (auto item = co_await body.next()) {
    // The flag is looked at once for each item, before its content is used, so an item that
    // arrives after the cancellation changes nothing.
    if (state.is_cancelled()) {
      orchestrator_info("[ORCHESTRATOR] Action cancelled during streaming");
      state.set_phase(ActionPhase::error(std::string(kCancelledPhaseText)), app);
      body.close();
      co_return OrchestratorError(ErrorKind::ActionFailed, std::string(kCancelledText));
    }
    if (item->kind == BodyItem::Kind::ReadError) {
      log_error(kTarget, "[ORCHESTRATOR] Stream read error: " + item->error);
      body.close();
      // The time limit cut a working connection, or the connection failed once the service had
      // finished: what arrived decides.
      if (item->error_kind != framework::HttpErrorKind::Timeout && !stream.service_finished) {
        interrupted = item->error;
      }
      break;
    }
    // A character split between two chunks is completed by the next one instead of being lost.
    text.clear();
    decoder.feed(item->bytes, text);
    auto fed = lines.feed(text, [&](std::string_view line) {
      apply_line(handler, app, stream, state, line);
      // Returning false stops the lines left in this chunk once the answer has passed its bound.
      // An error of the line reader itself lands in the same broken_bound below, so one test
      // covers both.
      return !stream.broken_bound;
    });
    if (!fed) stream.broken_bound = fed.error_text();
    if (stream.broken_bound) {
      log_error(kTarget, "[ORCHESTRATOR] Stream read error: " + *stream.broken_bound);
      body.close();
      break;
    }
  }
  // The paths below skip set_phase when the phase is already Error, and then nothing else would
  // send a progress event that is still waiting.
  state.flush_events(app);

  orchestrator_info("[ORCHESTRATOR] Stream completed in " + format_elapsed(framework::Clock::now() - started) +
                    ", message: " + std::to_string(stream.response_text.size()) +
                    " chars, had_error: " + (stream.had_error ? "true" : "false"));

  // A stream that broke off did not finish the action, whatever text had arrived.
  if (interrupted || stream.broken_bound) {
    log_warn(kTarget, "[ORCHESTRATOR] Stream interrupted, partial response: " + service_excerpt(stream.response_text));
    // An Error phase set by response.failed names the real cause and is not overwritten with the
    // general text.
    if (state.get_phase().kind != ActionPhase::Kind::Error) {
      state.set_phase(ActionPhase::error(std::string(interrupted ? kInterruptedPhaseText : kOversizedPhaseText)), app);
    }
    co_return OrchestratorError(ErrorKind::ActionFailed,
                                "Stream interrupted: " + (interrupted ? *interrupted : *stream.broken_bound));
  }

  // No text, no tool and no reported error means the service did nothing, so a cleanly closed
  // stream must not pass as success. The text set here becomes the detail of the error returned
  // below.
  if (stream.response_text.empty() && stream.last_tool_name.empty() && !stream.had_error) {
    log_warn(kTarget, "[ORCHESTRATOR] Empty response with no tool calls - treating as error");
    stream.had_error = true;
    stream.response_text = kNoResponseText;
    state.set_phase(ActionPhase::error(stream.response_text), app);
  }
  // One completed tool is enough to count as done: two failed and none completed is an error, one
  // failed and one completed with no text ends as "Done".
  if (stream.response_text.empty() && stream.tools_failed > 0 && stream.tools_completed == 0) {
    log_warn(kTarget, "[ORCHESTRATOR] Every tool call failed and no text came - treating as error");
    stream.had_error = true;
  }
  if (stream.had_error) {
    // A failed output item without a failure event would leave the toast spinning.
    const std::string failure = service_excerpt(stream.response_text);
    if (state.get_phase().kind != ActionPhase::Kind::Error) {
      state.set_phase(ActionPhase::error(failure.empty() ? std::string(kFailedFallbackText) : failure), app);
    }
    co_return OrchestratorError(ErrorKind::ActionFailed, failure);
  }
  // Tools can finish the work without a closing text; "Done" stands in for it and keeps the rule
  // that a result's message is never empty.
  std::string message = stream.response_text.empty() ? std::string("Done") : stream.response_text;
  state.set_phase(ActionPhase::complete(message), app);
  orchestrator_info("[ORCHESTRATOR] Action completed successfully");
  co_return ActionResult{std::move(message), std::nullopt};
}

// Writes a duration in the largest unit that gives at least one whole, without rounding:
// 1,500,000,000 ns becomes "1.5s" and 999 ns stays "999ns". A negative duration is shown as "0ns".
std::string format_elapsed(framework::Clock::duration elapsed) {
  const auto total_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const auto ns = total_ns < 0 ? 0 : static_cast<unsigned long long>(total_ns);
  // Whole units, then the fraction with its trailing zeros dropped.
  const auto write = [](unsigned long long whole, unsigned long long fraction, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
      std::string frac = std::to_string(fraction);
      // Puts back the zeros that to_string drops in front: 2,050,000 ns is 2 ms and a fraction of
      // 50000, padded to "050000" and trimmed to "2.05ms". Without the padding it would read
      // "2.5ms".
      frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + unit;
  };
  if (ns >= 1'000'000'000ULL) return write(ns / 1'000'000'000ULL, ns % 1'000'000'000ULL, 9, "s");
  if (ns >= 1'000'000ULL) return write(ns / 1'000'000ULL, ns % 1'000'000ULL, 6, "ms");
  if (ns >= 1'000ULL) return write(ns / 1'000ULL, ns % 1'000ULL, 3, "µs");
  return std::to_string(ns) + "ns";
}

}  // namespace wexlor::services::orchestrator::client
