#pragma once
// The HTTP client: libcurl's multi interface on one network thread per client, pooled connections,
// TLS (the library's defaults: system trust store, peer and host verification), connect and
// whole-request timeouts, byte, JSON and multipart bodies, buffered or streamed response bodies,
// and requests that can be cancelled at once from any thread.
//
// Thread affinity: a client is shared between threads; every member may be called from any thread
// unless it says otherwise. Stream handlers run on the client's network thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace framework {

// What went wrong with a request; callers branch on it (a connect failure or a timeout is a
// network problem worth telling the user about, the rest is not).
enum class HttpErrorKind {
  Other = 0,  // malformed URL, unsupported scheme, connection lost mid-transfer, ...
  Connect,    // name resolution failed, connection refused or unreachable
  Timeout,    // the connect timeout or the whole-request timeout ran out
  Tls,        // handshake failed, certificate refused
  Cancelled,  // cancel(), an aborted awaiting task, a stream handler that stopped, client shut down
  TooLarge,   // a buffered body grew past the request's max_body_bytes
};

std::string_view http_error_kind_name(HttpErrorKind kind);

// The message is the transport's own description (for example "Failed to connect to 127.0.0.1
// port 9 after 0 ms: Couldn't connect to server"); the location is where the error was made.
struct HttpError : Error {
  HttpErrorKind http_kind = HttpErrorKind::Other;

  HttpError() = default;
  HttpError(HttpErrorKind error_kind, std::string text, std::source_location where = std::source_location::current())
      : Error(std::move(text), where), http_kind(error_kind) {}
};

template <typename T>
using HttpResult = Result<T, HttpError>;

struct HttpHeader {
  std::string name;
  std::string value;
};
// In the order received; a name may occur more than once.
using HttpHeaders = std::vector<HttpHeader>;

// The first header with this name (names compare without regard to letter case).
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

// "404 Not Found", "418 I'm a teapot", or "599 <unknown status code>" for a number without a
// standard reason phrase.
std::string http_status_text(int status);

// A peer's text (a body, or a text its answer holds) as it may stand in an error text, a state,
// an event or a log line: at most max_bytes of it, cut at a whole character, control characters
// shown as spaces, and marked with its full size when cut, as in `<html>... [cut, 10485760 bytes]`.
// A peer's text is never copied whole into a message. When the body was itself read only in part
// (complete false), the mark says "[cut, over N bytes]".
inline constexpr std::size_t kBodyExcerptBytes = 200;
std::string http_body_excerpt(std::string_view body, std::size_t max_bytes = kBodyExcerptBytes, bool complete = true);

// One part of a multipart/form-data body.
struct HttpFormPart {
  std::string name;
  std::string data;                         // bytes, sent as they are
  std::optional<std::string> file_name;     // makes it a file part
  std::optional<std::string> content_type;  // none: the transport's default for the part

  // A file part; fails when the content type is not of the form type/subtype[; parameters].
  static Result<HttpFormPart> file(std::string name, std::string data, std::string file_name, std::string content_type);
};

struct HttpBytes {
  std::string data;
  std::string content_type;
};

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
};

struct HttpResponse : HttpResponseHead {
  std::string body;  // empty for a streamed request: the chunks went to its handler
  // The head arrived but the body did not end normally: the whole-request timeout ran out while
  // the body was being read, the connection was lost, or the stream handler stopped the transfer
  // (kind Cancelled).
  std::optional<HttpError> body_error;
};

// Called on the network thread for each chunk of the body as it arrives (the split is the
// transport's), after the head is complete. Return false to stop the transfer: the connection is
// closed and the response's body_error says Cancelled. Keep it short: it holds up every other
// transfer of the client.
using HttpChunkHandler = std::function<bool(const HttpResponseHead& head, std::string_view chunk)>;

// The least speed a transfer must keep up: below bytes_per_second for the whole window, it ends
// with a Timeout error.
struct HttpLowSpeedLimit {
  long bytes_per_second = 1;
  std::chrono::seconds window{30};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::variant<std::monostate, HttpBytes, std::vector<HttpFormPart>> body;
  HttpChunkHandler on_chunk;  // set: the body is streamed to it instead of buffered
  // A buffered body longer than this ends the transfer as soon as it is known (the announced
  // length or the bytes read so far): the response's body_error is TooLarge and its body holds
  // what was read up to the limit. None: no limit. Streamed bodies are bounded by their handler.
  std::optional<std::size_t> max_body_bytes;
  // This request's own limits: the whole request (in place of the client's), and the least speed.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<HttpLowSpeedLimit> low_speed;

  static HttpRequest get(std::string url);
  static HttpRequest post(std::string url);

  HttpRequest& header(std::string name, std::string value);
  HttpRequest& bytes(std::string data, std::string content_type);
  // Any JSON value with dump(); its keys go out in the value's own order.
  template <typename Json>
  HttpRequest& json(const Json& value) {
    return bytes(value.dump(), "application/json");
  }
  HttpRequest& form(std::vector<HttpFormPart> parts);
  HttpRequest& stream(HttpChunkHandler handler);
  HttpRequest& limit_body(std::size_t max_bytes);
};

struct HttpClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout{};  // none: the library's default (300 s)
  std::optional<std::chrono::milliseconds> timeout{};          // whole request, body included; none: no limit
  // Idle connections the pool keeps open for reuse. The pool is the client's own (one per client),
  // and its limit counts every host together; a client talks to one service, so that is the limit
  // per host. It never limits how many requests run at once. 0 keeps no connection open after use;
  // none: the library's default (grows with the number of transfers).
  std::optional<std::size_t> max_idle_per_host{};
  std::optional<std::chrono::seconds> tcp_keepalive{};  // idle time before probes, and between them
  std::optional<bool> tcp_nodelay{};                    // none: on (the library's default)
  // The authorities a server's certificate must chain to, as one PEM file, in place of the
  // system's trust store (none). Peer and host verification stay on either way; a file that
  // cannot be read fails each HTTPS request with kind Tls.
  std::optional<std::string> ca_file{};
};

namespace detail {
struct HttpTransfer;
struct HttpEngine;
}  // namespace detail

// A started request. Copies refer to the same request.
class HttpRequestHandle {
 public:
  HttpRequestHandle() = default;

  // Ends the request now: every waiter sees a Cancelled error at once and the connection is
  // closed. Once it returns, the stream handler is not running and will not be called again
  // (called from inside a handler, it does not wait for itself). It waits for a running handler,
  // so never call it while holding a lock that the handler takes. No effect on a finished request.
  void cancel() const;
  bool is_finished() const;

  // Flow control of a streamed body, for a reader that falls behind: while held, the transfer
  // reads nothing more from the connection (at most the chunk being delivered still reaches the
  // handler), and the whole-request timeout keeps running. Any thread, inside a handler too.
  void hold_body(bool hold) const;

  // Awaits the outcome; resumes on the awaiting task's executor. Aborting the awaiting task
  // cancels the request (and raises TaskAborted in the task as every await point does). The
  // outcome is handed over once: await it or wait() for it in one place. The outcome comes from
  // the network thread as a posted job: on the manual driver keep pumping until it is there
  // (block_on cannot wait for it, since no timer is pending).
  Task<HttpResult<HttpResponse>> response() const;
  // Blocks the calling thread for the outcome: for threads outside the runtime, never a runtime
  // worker, never inside a stream handler.
  HttpResult<HttpResponse> wait() const;

 private:
  friend class HttpClient;
  explicit HttpRequestHandle(std::shared_ptr<detail::HttpTransfer> transfer) : transfer_(std::move(transfer)) {}
  std::shared_ptr<detail::HttpTransfer> transfer_;
};

class HttpClient {
 public:
  // Builds a client; fails when an option cannot be applied (a timeout that is not positive, a
  // limit out of range), with a text that says which. The transport (the library, the client's
  // connection pool and its network thread) starts with the first request, so a client that sends
  // nothing costs next to nothing; a request that finds it unable to start (the library missing,
  // no memory, no thread) fails with kind Other and the reason, and the next one tries again.
  static Result<std::shared_ptr<HttpClient>> create(const HttpClientOptions& options);
  // Every option at the library's default.
  static std::shared_ptr<HttpClient> create_default();

  // Requests still running end with a Cancelled error.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  HttpRequestHandle start(HttpRequest request);
  // start(request).response(). Not a coroutine itself, so a temporary request is safe here.
  Task<HttpResult<HttpResponse>> send(HttpRequest request);
  // start(request).wait().
  HttpResult<HttpResponse> send_blocking(HttpRequest request);

 private:
  HttpClient(HttpClientOptions options, std::shared_ptr<detail::HttpEngine> engine);

  HttpClientOptions options_;
  std::shared_ptr<detail::HttpEngine> engine_;
};

}  // namespace framework
