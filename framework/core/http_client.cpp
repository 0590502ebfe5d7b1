/*
 * Sends HTTP and HTTPS requests through libcurl, which the first request loads at run time. A
 * client's start() wraps the request in a shared HttpTransfer and queues it with the client's
 * HttpEngine, whose single network thread drives the transfers together. That thread sets a queued
 * request up, collects status, headers and body in on_header and on_body, and settles the outcome
 * through finish(), which accepts only the first result. Callers await response(), block in wait()
 * or ask is_finished(). Cancelling and holding a body reach the thread through mutex-guarded lists
 * followed by a wake-up, and destroying the client cancels what is still unfinished.
 */
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <boost/system/system_error.hpp>

#include "framework/http.hpp"
#include "framework/shared_library.hpp"

namespace framework {

// ---- small helpers ------------------------------------------------------------------------------

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, so bytes above 127 go
           // through unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result is a view into the caller's text, so it lives no longer than that text does.
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// RFC 7230 token characters: what a MIME type and subtype may be made of.
bool is_token(std::string_view text) {
  // all_of is true for an empty range, so without this line "text/" would pass as a MIME type.
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

// For "text/plain; charset=utf-8" the essence is "text/plain", cut at the semicolon, and both
// "text" and "plain" must be tokens. "a/b/c" is refused because the rest after the first slash,
// "b/c", holds a separator. trim() drops line breaks around the essence, so the last check looks
// at the whole text again.
bool is_mime_type(std::string_view text) {
  const auto essence = trim(text.substr(0, text.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  if (!is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) return false;
  // Parameters are passed on as written, but a line break would end the part's header early.
  return text.find_first_of("\r\n") == std::string_view::npos;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    // libcurl reports a connection that took too long, a whole-request timeout and a low-speed
    // abort with this same code, so a slow connect counts as Timeout and not as Connect.
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::Tls;
    default:
      return HttpErrorKind::Other;
  }
}

// The transport is loaded with the first request, not with the program: the library and what it
// brings along (TLS, name resolution, compression, the protocols' own libraries) would cost a
// program that sends nothing several MiB. The calls come through this table; the names drop the
// library's prefix, which its headers also define as type-checking macros for some of them.
struct CurlApi {
  // decltype does not evaluate its operand, so naming the functions here takes only their types
  // from the header and creates no link-time dependency on the library.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  // Variadic, so the compiler converts nothing: a caller must pass exactly the type the option
  // expects, such as long, curl_off_t or a pointer. The casts and the 1L literals in
  // HttpEngine::setup() are there for that.
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_mime_init) mime_init = nullptr;
  decltype(&::curl_mime_free) mime_free = nullptr;
  decltype(&::curl_mime_addpart) mime_addpart = nullptr;
  decltype(&::curl_mime_name) mime_name = nullptr;
  decltype(&::curl_mime_data) mime_data = nullptr;
  decltype(&::curl_mime_filename) mime_filename = nullptr;
  decltype(&::curl_mime_type) mime_type = nullptr;
};

// The library's OpenSSL build, the one most programs load. Its TLS reads an answer without a
// length to the connection's end whether or not the server sent the TLS close_notify alert first,
// as servers and proxies commonly leave it out; what a length or the chunks announced is still
// missing when the connection ends short of it. The GnuTLS build fails such an answer after
// reading all of it ("The TLS connection was non-properly terminated"). Loading and starting the
// OpenSSL build costs about 0.5 MiB more private memory (OpenSSL beside the GnuTLS its LDAP and
// RTMP libraries link), and its first HTTPS request about 1.2 MiB where the GnuTLS build's costs
// about 8.4 MiB (bench/transport_memory.cpp).
constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlLibrary {
  // Usable only while failure is empty. After a failed load some or all of the pointers are still
  // null.
  CurlApi api;
  std::string failure;  // empty once loaded and initialised
};

CurlLibrary load_curl() {
  CurlLibrary library;
  auto loaded = SharedLibrary::open(kCurlLibrary);
  if (!loaded) {
    library.failure = loaded.error_text();
    return library;
  }
  const SharedLibrary& lib = loaded.value();
  CurlApi& api = library.api;
  Result<void> bound = ok();
  // After the first function that cannot be bound the remaining calls do nothing, so the error
  // names that first one.
  const auto bind = [&](auto& slot, const char* name) {
    if (bound) bound = lib.bind(slot, name);
  };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.easy_pause, "curl_easy_pause");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_cleanup, "curl_multi_cleanup");
  bind(api.multi_setopt, "curl_multi_setopt");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_wakeup, "curl_multi_wakeup");
  bind(api.multi_strerror, "curl_multi_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.mime_init, "curl_mime_init");
  bind(api.mime_free, "curl_mime_free");
  bind(api.mime_addpart, "curl_mime_addpart");
  bind(api.mime_name, "curl_mime_name");
  bind(api.mime_data, "curl_mime_data");
  bind(api.mime_filename, "curl_mime_filename");
  bind(api.mime_type, "curl_mime_type");
  if (!bound) {
    library.failure = bound.error_text();
    return library;
  }
  // Has to come before any other call into the library, which is why it happens here and not in an
  // engine.
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    library.failure = "curl_global_init failed";
  }
  return library;
}

// The static is initialised once even when several engines start at the same moment. A failure is
// kept as well: a later call gets the same text and does not load again.
const CurlLibrary& curl_library() {
  static const CurlLibrary library = load_curl();
  return library;
}

// The loaded library's calls: only for code that runs once a client's engine has started, which
// it does only with the library loaded.
const CurlApi& curl() { return curl_library().api; }

// The deleters go through the loaded table. unique_ptr does not call them for null, and a handle
// that is not null can only have come from a loaded library.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl().multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl().mime_free(mime); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;

constexpr long kMaxKeepaliveSeconds = 32767;  // the kernel refuses longer TCP_KEEPIDLE values

}  // namespace

// The switch has no default label, so a compiler can point out a kind that was added without a
// name. The return after it serves values outside the enumeration.
std::string_view http_error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Other:
      return "other";
    case HttpErrorKind::Connect:
      return "connect";
    case HttpErrorKind::Timeout:
      return "timeout";
    case HttpErrorKind::Tls:
      return "tls";
    case HttpErrorKind::Cancelled:
      return "cancelled";
    case HttpErrorKind::TooLarge:
      return "too large";
  }
  return "other";
}

// Names are compared without regard to case, and the first match wins; later headers of the same
// name are not seen through this function.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::string http_status_text(int status) {
  static const std::unordered_map<int, std::string_view> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // 404 gives "404 Not Found"; a code that is not in the table, such as 299, gives "299 <unknown
  // status code>".
  const auto it = phrases.find(status);
  return std::to_string(status) + " " + std::string(it != phrases.end() ? it->second : "<unknown status code>");
}

Result<HttpFormPart> HttpFormPart::file(std::string name, std::string data, std::string file_name,
                                        std::string content_type) {
  // Checked here because the type is later written into the part's own header by setup(). Nothing
  // has been moved yet, so the message can still quote it.
  if (!is_mime_type(content_type)) return Error("invalid content type \"" + content_type + "\"");
  HttpFormPart part;
  part.name = std::move(name);
  part.data = std::move(data);
  part.file_name = std::move(file_name);
  part.content_type = std::move(content_type);
  return part;
}

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpRequest HttpRequest::post(std::string url) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  return request;
}

// Appends without replacing: giving the same name twice sends both lines.
HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

// bytes() and form() write the same field, so the later call replaces the body set by the earlier
// one.
HttpRequest& HttpRequest::bytes(std::string data, std::string content_type) {
  body = HttpBytes{std::move(data), std::move(content_type)};
  return *this;
}

HttpRequest& HttpRequest::form(std::vector<HttpFormPart> parts) {
  body = std::move(parts);
  return *this;
}

// With a handler the body goes to it chunk by chunk: nothing is gathered in response.body, and the
// limit from limit_body() is not applied.
HttpRequest& HttpRequest::stream(HttpChunkHandler handler) {
  on_chunk = std::move(handler);
  return *this;
}

HttpRequest& HttpRequest::limit_body(std::size_t max_bytes) {
  max_body_bytes = max_bytes;
  return *this;
}

// Cuts at a UTF-8 character boundary. With the four bytes of "abé" and max_bytes 3, end starts at
// 3, inside the "é", and steps back to 2, giving "ab... [cut, 4 bytes]". When complete is false
// the note is added even if nothing was cut here, and says "over 4 bytes", as the real size is not
// known.
std::string http_body_excerpt(std::string_view body, std::size_t max_bytes, bool complete) {
  std::size_t end = std::min(body.size(), max_bytes);
  if (end < body.size()) {
    // Back to the start of the character the cut falls in.
    while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  }
  std::string out(body.substr(0, end));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Line breaks and tabs become spaces too, so the excerpt stays on one line.
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  if (end < body.size() || !complete) {
    out += std::string("... [cut, ") + (complete ? "" : "over ") + std::to_string(body.size()) + " bytes]";
  }
  return out;
}

// ---- transfers and the network thread -----------------------------------------------------------

namespace detail {

// One request from submission to outcome, shared by the caller's handle, the engine's lists and
// waiting tasks. The network thread alone touches the libcurl handles and the growing response;
// other threads go through the atomics and the fields under mutex. It must be owned by a
// shared_ptr, since cancel() calls shared_from_this().
struct HttpTransfer : std::enable_shared_from_this<HttpTransfer> {
  HttpRequest request;
  // Weak, because the engine holds its transfers: a strong pointer back would be a cycle. A handle
  // kept after the client is gone therefore does not keep the engine alive.
  std::weak_ptr<HttpEngine> engine;

  // Network thread only.
  EasyHandle easy;
  HeaderList header_list;
  MimeHandle mime;
  // libcurl writes its message here for as long as the easy handle exists, so the buffer has to
  // live in the transfer and not in setup().
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  // Filled by on_header and on_body, then moved into the outcome by complete().
  HttpResponse response;
  bool head_complete = false;
  std::optional<std::string> stopped_by_handler;  // why the handler ended the transfer
  bool too_large = false;                         // the body passed max_body_bytes
  bool paused = false;                            // the library holds a chunk back for us
  // What the caller asked for last, while paused is what the network thread has done about it. The
  // two differ until the next chunk arrives or the release is handled.
  std::atomic<bool> hold_wanted{false};

  // Set once and never cleared. cancel() sets it before it queues the removal, which run() relies
  // on.
  std::atomic<bool> cancelled{false};
  // Held while the stream handler runs, so cancel() can wait it out.
  std::mutex handler_mutex;

  // Lock order: handler_mutex before mutex.
  std::mutex mutex;
  std::condition_variable done_cv;
  // done, outcome and on_done are guarded by mutex. finish() sets done and outcome under one lock,
  // so outcome has a value whenever done is true.
  bool done = false;
  std::optional<HttpResult<HttpResponse>> outcome;
  std::vector<std::function<void()>> on_done;

  // The first outcome wins; later ones (a transfer ending after it was cancelled) are dropped.
  void finish(HttpResult<HttpResponse> result) {
    // The callbacks are moved out and run after the lock is released, because they can lead to
    // code that takes the same mutex, as is_done() does.
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      outcome.emplace(std::move(result));
      callbacks.swap(on_done);
    }
    done_cv.notify_all();
    for (auto& callback : callbacks) callback();
  }

  bool is_done() {
    std::lock_guard lock(mutex);
    return done;
  }

  // Only valid once done is true. The result is moved out and not copied, so it can be taken in
  // full only once.
  HttpResult<HttpResponse> take_outcome() {
    std::lock_guard lock(mutex);
    return std::move(*outcome);
  }

  void cancel();
};

// The network thread and the connection pool behind one client. Callers on other threads never
// touch the pool's transfers themselves: they append to a list under the mutex and wake the
// thread, which does the work. The thread holds a shared_ptr to the engine, so the engine outlives
// its loop, and the loop ends only through shutdown().
struct HttpEngine : std::enable_shared_from_this<HttpEngine> {
  // Written by HttpClient::create() before any request exists and only read after that, so the
  // network thread reads it without the mutex.
  HttpClientOptions options;
  // Set once, with the mutex held, when the first request starts the engine.
  MultiHandle multi;
  std::thread thread;
  std::thread::id thread_id;

  std::mutex mutex;  // guards the fields below
  // The three lists are filled by callers and emptied by run(), which swaps them out in one go and
  // works through them with the mutex free.
  std::vector<std::shared_ptr<HttpTransfer>> queued;
  std::vector<std::shared_ptr<HttpTransfer>> removals;
  std::vector<std::shared_ptr<HttpTransfer>> releases;  // held bodies to read again
  bool stopping = false;
  bool multi_alive = false;  // started, and the network thread has not ended

  // Network thread only.
  std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> running;

  // The library, the connection pool and the network thread, for the first request: a client
  // that is never used costs neither. With the mutex held; empty when it started, otherwise why
  // not (the next request tries again).
  std::string start() {
    const auto& library = curl_library();
    if (!library.failure.empty()) return library.failure;
    MultiHandle pool(curl().multi_init());
    if (!pool) return "failed to create the connection pool";
    // libcurl applies this number to the pool as a whole. A limit of 0 is not set here; setup()
    // handles it per request by forbidding reuse of the connection.
    if (options.max_idle_per_host && *options.max_idle_per_host > 0) {
      const CURLMcode code =
          curl().multi_setopt(pool.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(*options.max_idle_per_host));
      if (code != CURLM_OK) return std::string("idle connection limit refused: ") + curl().multi_strerror(code);
    }
    // Moved into the member only after the options were accepted, so an early return above leaves
    // the engine as it was.
    multi = std::move(pool);
    try {
      // The thread's loop begins by taking the mutex, so it sees thread_id and multi set.
      auto self = shared_from_this();
      thread = std::thread([self] { self->run(); });
      thread_id = thread.get_id();
    } catch (const std::system_error& e) {
      // Without a thread nothing would drive the pool, so it is dropped and multi_alive stays
      // false; the next submit() then starts afresh.
      multi.reset();
      return std::string("failed to start the network thread: ") + e.what();
    }
    multi_alive = true;
    return {};
  }

  // Queues the transfer, or gives it its outcome at once when the engine is stopping or cannot
  // start. Either way it gets an outcome, so a caller learns of a failed start through response()
  // or wait().
  void submit(const std::shared_ptr<HttpTransfer>& transfer) {
    std::string failure;
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        if (!multi_alive) failure = start();
        if (multi_alive) {
          queued.push_back(transfer);
          // Woken under the mutex, since run() clears multi_alive under the same mutex before it
          // frees the pool.
          curl().multi_wakeup(multi.get());
          return;
        }
      }
    }
    // An empty text here means the engine was stopping, as a failed start() returns a reason.
    // finish() runs outside the lock so that callbacks never run with the engine's mutex held.
    if (failure.empty()) {
      transfer->finish(HttpError(HttpErrorKind::Cancelled, "HTTP client shut down"));
    } else {
      transfer->finish(HttpError(HttpErrorKind::Other, "the HTTP transport could not start: " + failure));
    }
  }

  void remove(const std::shared_ptr<HttpTransfer>& transfer) {
    std::lock_guard lock(mutex);
    // Once the network thread has ended, or if it never started, there is no handle in the pool to
    // take out.
    if (!multi_alive) return;
    removals.push_back(transfer);
    curl().multi_wakeup(multi.get());
  }

  void release_hold(const std::shared_ptr<HttpTransfer>& transfer) {
    std::lock_guard lock(mutex);
    if (!multi_alive) return;
    releases.push_back(transfer);
    curl().multi_wakeup(multi.get());
  }

  // Called by the client's destructor. stopping makes later submit() calls fail and tells the loop
  // to leave; the join then waits until the remaining transfers have been finished as cancelled.
  void shutdown() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      if (multi_alive) curl().multi_wakeup(multi.get());
    }
    // No request ever started the thread, so there is nothing to wait for.
    if (!thread.joinable()) return;
    // The last owner may let go from inside a stream handler; the loop then ends on its own.
    if (std::this_thread::get_id() == thread_id) {
      thread.detach();
    } else {
      // Joining from the network thread itself would wait forever, which is why that case detaches
      // above. The loop's own shared_ptr keeps the engine alive until it is through.
      thread.join();
    }
  }

  void run();
  // setup(), complete() and detach() run on the network thread. When setup() returns false it has
  // already given the transfer its outcome.
  bool setup(HttpTransfer& transfer);
  void complete(HttpTransfer& transfer, CURLcode code);
  void detach(const std::shared_ptr<HttpTransfer>& transfer);
};

// From another thread this returns only after a running stream handler has finished, so the caller
// may then tear down what the handler uses. On the network thread the handler itself may be the
// caller and hold handler_mutex already, and locking it again would deadlock. Only the first call
// does anything; a second one returns at once without waiting.
void HttpTransfer::cancel() {
  if (cancelled.exchange(true)) return;
  auto owner = engine.lock();
  const bool on_network_thread = owner && std::this_thread::get_id() == owner->thread_id;
  if (!on_network_thread) {
    // A handler that is running finishes its chunk; it sees the flag before the next one.
    std::lock_guard wait_out(handler_mutex);
  }
  finish(HttpError(HttpErrorKind::Cancelled, "request cancelled"));
  // The outcome is already settled at this point; this only has the network thread take the handle
  // out of the pool, which ends the traffic.
  if (owner) owner->remove(shared_from_this());
}

namespace {

// libcurl calls this once for each header line, with the line break included and no terminating
// zero. Any return value other than the full size makes it end the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<HttpTransfer*>(user);
  const size_t total = size * count;
  if (transfer.head_complete) return total;  // trailers
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim (1xx) head before it is forgotten.
    transfer.response.headers.clear();
    transfer.response.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      // In "HTTP/1.1 200 OK" the space is at 8, and the three characters after it build up 2, 20,
      // 200. Reading stops at the first character that is not a digit.
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      transfer.response.status = status;
    }
    return total;
  }
  // The empty line ends a head. After an interim one such as 103 head_complete stays false, so the
  // final head that follows is still read.
  if (line.empty()) {
    if (transfer.response.status >= 200) {
      transfer.head_complete = true;
      // An announced length past the limit ends the transfer before a byte of the body is read.
      const auto& limit = transfer.request.max_body_bytes;
      // -1 is also what libcurl reports when no length was announced; such a body is measured as
      // it arrives, in on_body.
      curl_off_t announced = -1;
      if (limit && !transfer.request.on_chunk &&
          curl().easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
          announced > 0 && static_cast<std::uint64_t>(announced) > *limit) {
        // head_complete is already true, so complete() still delivers status and headers, with
        // this as the body's error.
        transfer.too_large = true;
        return 0;
      }
    }
    return total;
  }
  // Splits at the first colon only: "X-Time: 10:30" becomes the name "X-Time" and the value
  // "10:30". A line without a colon is dropped.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer.response.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return total;
}

// Gathers the body, or hands it to the stream handler. Returning less than total ends the
// transfer, and complete() later reads too_large or stopped_by_handler to learn why.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<HttpTransfer*>(user);
  const size_t total = size * count;
  transfer.head_complete = true;
  if (!transfer.request.on_chunk) {
    if (transfer.cancelled.load(std::memory_order_acquire)) return 0;
    if (const auto& limit = transfer.request.max_body_bytes) {
      // Cannot wrap below zero, because the body never grows past the limit. With a limit of 10, 8
      // bytes stored and 5 arriving, room is 2: two bytes are kept and the transfer ends.
      const std::size_t room = *limit - transfer.response.body.size();
      if (total > room) {
        transfer.response.body.append(data, room);
        transfer.too_large = true;
        return 0;
      }
    }
    transfer.response.body.append(data, total);
    return total;
  }
  // Taken before the flag is read: either this chunk sees the cancellation, or cancel() waits
  // until the handler has returned.
  std::lock_guard running(transfer.handler_mutex);
  if (transfer.cancelled.load(std::memory_order_acquire)) return 0;
  if (transfer.hold_wanted.load(std::memory_order_acquire)) {
    // Handed to us again, whole, once the hold is released.
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // libcurl is C code, and an exception must not pass through its frames, so whatever the handler
  // throws is turned into a reason here.
  try {
    if (transfer.request.on_chunk(transfer.response, std::string_view(data, total))) return total;
    transfer.stopped_by_handler = "the stream handler stopped the transfer";
  } catch (const std::exception& e) {
    transfer.stopped_by_handler = std::string("the stream handler failed: ") + e.what();
  } catch (...) {
    transfer.stopped_by_handler = "the stream handler failed";
  }
  return 0;  // anything but total makes the transfer end with a write error
}

}  // namespace

// Builds the libcurl handle for one request. libcurl keeps pointers to the body, the header list
// and the transfer itself, so the request must not change or go away until detach().
bool HttpEngine::setup(HttpTransfer& transfer) {
  transfer.easy.reset(curl().easy_init());
  if (!transfer.easy) {
    transfer.finish(HttpError(HttpErrorKind::Other, "failed to create a transfer handle"));
    return false;
  }
  CURL* easy = transfer.easy.get();
  CURLcode status = CURLE_OK;
  // Keeps the first failure and skips the options after it, so a single check at the end covers
  // them all.
  const auto set = [&](CURLoption option, auto value) {
    if (status == CURLE_OK) status = curl().easy_setopt(easy, option, value);
  };
  auto& request = transfer.request;

  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");  // a URL from a page must not reach file: or other schemes
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, transfer.error_buffer.data());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  // The request's own timeout goes before the client's. It is raised to at least 1 ms because
  // libcurl takes 0 as no limit; the client's value was already checked in create().
  if (request.timeout) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout->count())));
  } else if (options.timeout) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  }
  // Both values are raised to at least 1, as a 0 in either would turn the check off.
  if (request.low_speed) {
    set(CURLOPT_LOW_SPEED_LIMIT, std::max(1L, request.low_speed->bytes_per_second));
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, request.low_speed->window.count())));
  }
  // The counterpart of the check in start(): no idle connections allowed means each one is closed
  // after its request.
  if (options.max_idle_per_host && *options.max_idle_per_host == 0) set(CURLOPT_FORBID_REUSE, 1L);
  if (options.tcp_keepalive) {
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive->count()));
    set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcp_keepalive->count()));
  }
  if (options.tcp_nodelay) set(CURLOPT_TCP_NODELAY, *options.tcp_nodelay ? 1L : 0L);
  if (options.ca_file) {
    set(CURLOPT_CAINFO, options.ca_file->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));  // the build's folder of authorities too
  }

  curl_slist* headers = nullptr;
  // A failed append returns null and leaves the old list intact, so headers keeps its value and
  // the list can still be freed.
  const auto add_header = [&](const std::string& name, const std::string& value) {
    // "Name;" is how the library is told to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (auto* grown = curl().slist_append(headers, line.c_str())) {
      headers = grown;
    } else if (status == CURLE_OK) {
      status = CURLE_OUT_OF_MEMORY;
    }
  };
  for (const auto& header : request.headers) add_header(header.name, header.value);

  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  // The bytes are not copied: libcurl reads them from request.body while sending. The explicit
  // size lets a body contain zero bytes. Setting the fields also turns the request into a POST,
  // which the method choice below builds on.
  if (auto* bytes = std::get_if<HttpBytes>(&request.body)) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->data.size()));
    set(CURLOPT_POSTFIELDS, bytes->data.data());
    if (!find_header(request.headers, "Content-Type")) add_header("Content-Type", bytes->content_type);
  } else if (auto* parts = std::get_if<std::vector<HttpFormPart>>(&request.body)) {
    transfer.mime.reset(curl().mime_init(easy));
    if (!transfer.mime) status = CURLE_OUT_OF_MEMORY;
    for (const auto& part : *parts) {
      // Also skips the loop after an earlier failure, including a mime handle that could not be
      // created.
      if (status != CURLE_OK) break;
      curl_mimepart* field = curl().mime_addpart(transfer.mime.get());
      if (!field) {
        status = CURLE_OUT_OF_MEMORY;
        break;
      }
      status = curl().mime_name(field, part.name.c_str());
      if (status == CURLE_OK) status = curl().mime_data(field, part.data.data(), part.data.size());
      if (status == CURLE_OK && part.file_name) status = curl().mime_filename(field, part.file_name->c_str());
      if (status == CURLE_OK && part.content_type) status = curl().mime_type(field, part.content_type->c_str());
    }
    set(CURLOPT_MIMEPOST, transfer.mime.get());
  }
  // A body never waits for "100 Continue": servers that do not send it would cost a second.
  if (has_body && !find_header(request.headers, "Expect")) add_header("Expect", "");
  // The transfer takes the list over before status is checked, so a failed setup frees it as well.
  transfer.header_list.reset(headers);
  if (headers) set(CURLOPT_HTTPHEADER, headers);

  // Chooses what is left to set after the body. A POST with a body matches no branch, as the body
  // options have made it one. A PUT with a body reaches the last branch, where only the method
  // word is replaced; a DELETE without one replaces the word of a plain GET.
  if (request.method == "GET" && !has_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && !has_body) {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" && !has_body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (request.method != "POST") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (status != CURLE_OK) {
    transfer.finish(
        HttpError(HttpErrorKind::Other, std::string("failed to set up the request: ") + curl().easy_strerror(status)));
    return false;
  }
  return true;
}

// Turns libcurl's result into the outcome. If the transfer was cancelled in the meantime, finish()
// drops what is built here.
void HttpEngine::complete(HttpTransfer& transfer, CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    if (curl().easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0) {
      transfer.response.status = static_cast<int>(status);
    }
    transfer.finish(std::move(transfer.response));
    return;
  }
  HttpError error;
  // These reasons come before libcurl's code: a callback that returned 0 shows up there only as a
  // write error, which kind_of() would call Other.
  if (transfer.stopped_by_handler) {
    error = HttpError(HttpErrorKind::Cancelled, *transfer.stopped_by_handler);
  } else if (transfer.too_large) {
    error = HttpError(HttpErrorKind::TooLarge,
                      "response body larger than " + std::to_string(*transfer.request.max_body_bytes) + " bytes");
  } else {
    const std::string detail(transfer.error_buffer.data());
    error = HttpError(kind_of(code), detail.empty() ? curl().easy_strerror(code) : detail);
  }
  // Once the head has arrived a failure is still delivered as a response, with status, headers and
  // the body so far, and the error in body_error. Callers therefore have to look at body_error
  // even when the result holds a response. Without a head the result is the error itself.
  if (transfer.head_complete) {
    transfer.response.body_error = std::move(error);
    transfer.finish(std::move(transfer.response));
  } else {
    transfer.finish(std::move(error));
  }
}

void HttpEngine::detach(const std::shared_ptr<HttpTransfer>& transfer) {
  CURL* easy = transfer->easy.get();
  // Already detached; a removal may come in after the transfer has ended.
  if (!easy) return;
  curl().multi_remove_handle(multi.get(), easy);
  running.erase(easy);
  // The library may still point at these until the handle is gone: release them in this order.
  transfer->easy.reset();
  transfer->mime.reset();
  transfer->header_list.reset();
}

// One round takes over the lists, applies removals, releases and new requests, lets libcurl work,
// settles what has ended and then sleeps. stopping is read under the same lock as the lists, and
// submit() queues nothing once it is set, so no request is left behind.
void HttpEngine::run() {
  for (;;) {
    std::vector<std::shared_ptr<HttpTransfer>> added;
    std::vector<std::shared_ptr<HttpTransfer>> removed;
    std::vector<std::shared_ptr<HttpTransfer>> released;
    bool stop = false;
    {
      std::lock_guard lock(mutex);
      added.swap(queued);
      removed.swap(removals);
      released.swap(releases);
      stop = stopping;
    }
    // Removals come first. A request cancelled while still queued has no handle yet and passes
    // through here untouched; the cancelled check in the loop over added then drops it.
    for (const auto& transfer : removed) {
      if (transfer->easy && running.count(transfer->easy.get())) detach(transfer);
    }
    for (const auto& transfer : released) {
      // A release can be out of date: the transfer may have ended, or no chunk arrived during the
      // hold and nothing was paused.
      if (!transfer->easy || !running.count(transfer->easy.get()) || !transfer->paused) continue;
      // The caller asked for a hold again since this release was queued, and ending that one will
      // queue another.
      if (transfer->hold_wanted.load(std::memory_order_acquire)) continue;
      // Cleared before the call below, because on_body may run inside it and set it again.
      transfer->paused = false;
      // May hand the held chunk over from inside this call; the handler may hold again.
      curl().easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
    }
    if (stop) {
      for (const auto& transfer : added) transfer->finish(HttpError(HttpErrorKind::Cancelled, "HTTP client shut down"));
      break;
    }
    for (const auto& transfer : added) {
      // No finish() is needed here, as the cancel() that set the flag settles the outcome itself.
      if (transfer->cancelled.load(std::memory_order_acquire)) continue;
      if (!setup(*transfer)) {
        transfer->easy.reset();
        continue;
      }
      const CURLMcode added_code = curl().multi_add_handle(multi.get(), transfer->easy.get());
      if (added_code != CURLM_OK) {
        transfer->finish(HttpError(HttpErrorKind::Other, curl().multi_strerror(added_code)));
        // The transfer never got into running, so detach() would not be called for it; the handle
        // is freed here.
        transfer->easy.reset();
        continue;
      }
      running.emplace(transfer->easy.get(), transfer);
    }

    int still_running = 0;
    // on_header, on_body and with them the stream handlers run inside this call, with the engine's
    // mutex free, so a handler may start or cancel requests. A handler that takes long holds up
    // the client's other transfers too.
    curl().multi_perform(multi.get(), &still_running);
    int left = 0;
    while (CURLMsg* message = curl().multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = running.find(message->easy_handle);
      if (it == running.end()) continue;
      // A copy of the pointer, because detach() erases the map entry while the transfer is still
      // in use.
      auto transfer = it->second;
      // Read before detach(): libcurl's message is no longer valid once its handle has left the
      // pool.
      const CURLcode code = message->data.result;
      complete(*transfer, code);
      detach(transfer);
    }
    // Sleeps until a transfer's socket is ready, one of the library's own timers (connect and
    // whole-request timeouts) is due, or submit/remove/shutdown call curl_multi_wakeup, which
    // is remembered when it comes before the poll. Nothing else needs the thread, so an idle
    // client never wakes.
    constexpr int kIdlePollMs = 24 * 60 * 60 * 1000;
    curl().multi_poll(multi.get(), nullptr, 0, kIdlePollMs, nullptr);
  }

  // Copied out first, since detach() erases from running and would invalidate the loop over it.
  std::vector<std::shared_ptr<HttpTransfer>> leftover;
  leftover.reserve(running.size());
  for (auto& [easy, transfer] : running) leftover.push_back(transfer);
  for (const auto& transfer : leftover) {
    transfer->finish(HttpError(HttpErrorKind::Cancelled, "HTTP client shut down"));
    detach(transfer);
  }
  {
    // From here on remove() and release_hold() see multi_alive false and leave the pool alone, so
    // it can be freed below.
    std::lock_guard lock(mutex);
    multi_alive = false;
    leftover.swap(queued);
  }
  for (const auto& transfer : leftover) transfer->finish(HttpError(HttpErrorKind::Cancelled, "HTTP client shut down"));
  multi.reset();
}

namespace {

// Suspends the calling task until the transfer ends; resumes on the task's own executor.
Task<HttpResult<HttpResponse>> await_outcome(std::shared_ptr<HttpTransfer> transfer) {
  auto executor = co_await asio::this_coro::executor;
  auto wake = make_wake_timer(executor);
  {
    // done is checked and the callback added under one lock, so a transfer that ends at this
    // moment is either seen as done or wakes the timer.
    std::lock_guard lock(transfer->mutex);
    if (!transfer->done) transfer->on_done.push_back([wake] { detail::wake(wake); });
  }
  for (;;) {
    if (transfer->is_done()) break;
    boost::system::error_code ec;
    try {
      // Errors of the timer itself go to ec and only lead to another look at is_done(). What is
      // caught below is asio throwing because the task was cancelled.
      co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (const boost::system::system_error&) {
      transfer->cancel();
      throw TaskAborted();
    }
    auto state = co_await asio::this_coro::cancellation_state;
    // Covers a cancellation that did not arrive as an exception. A transfer that has finished by
    // now still delivers its result.
    if (state.cancelled() != asio::cancellation_type::none && !transfer->is_done()) {
      transfer->cancel();
      throw TaskAborted();
    }
    // Puts the expiry out of reach again, so that the next wait does not end by itself.
    wake->expires_at(Clock::time_point::max());
  }
  co_return transfer->take_outcome();
}

Task<HttpResult<HttpResponse>> no_request() { co_return HttpError(HttpErrorKind::Other, "no request"); }

}  // namespace
}  // namespace detail

// ---- public interface ---------------------------------------------------------------------------

void HttpRequestHandle::cancel() const {
  if (transfer_) transfer_->cancel();
}

// An empty handle counts as finished, so a loop that polls it ends.
bool HttpRequestHandle::is_finished() const { return !transfer_ || transfer_->is_done(); }

void HttpRequestHandle::hold_body(bool hold) const {
  if (!transfer_) return;
  // Only a change from held to released needs the network thread. A new hold is noticed by on_body
  // at the next chunk, and repeating the current state does nothing. Holding affects streamed
  // bodies only.
  if (transfer_->hold_wanted.exchange(hold, std::memory_order_acq_rel) == hold || hold) return;
  if (auto owner = transfer_->engine.lock()) owner->release_hold(transfer_);
}

// Not a coroutine itself: it hands a copy of the shared_ptr to one, so the task stays valid after
// this handle is gone.
Task<HttpResult<HttpResponse>> HttpRequestHandle::response() const {
  if (!transfer_) return detail::no_request();
  return detail::await_outcome(transfer_);
}

HttpResult<HttpResponse> HttpRequestHandle::wait() const {
  if (!transfer_) return HttpError(HttpErrorKind::Other, "no request");
  // That thread is the one that would have to finish the transfer, so waiting on it, for instance
  // in a stream handler, would never end. The request itself keeps running.
  if (auto owner = transfer_->engine.lock(); owner && std::this_thread::get_id() == owner->thread_id) {
    return HttpError(HttpErrorKind::Other, "a request cannot be waited for on the network thread");
  }
  std::unique_lock lock(transfer_->mutex);
  transfer_->done_cv.wait(lock, [&] { return transfer_->done; });
  // Moves the outcome out just as take_outcome() does, so use either wait() or response() for a
  // request, and once.
  return std::move(*transfer_->outcome);
}

// Checks the options before an engine is made. Neither the library nor the thread is started here,
// so a library that cannot be loaded shows up with the first request and not in this result.
Result<std::shared_ptr<HttpClient>> HttpClient::create(const HttpClientOptions& options) {
  const auto positive_ms = [](const std::optional<std::chrono::milliseconds>& value,
                              const char* what) -> std::optional<std::string> {
    if (value && value->count() <= 0) {
      return std::string(what) + " must be positive, got " + std::to_string(value->count()) + " ms";
    }
    return std::nullopt;
  };
  if (auto problem = positive_ms(options.connect_timeout, "connect timeout")) return Error(*problem);
  if (auto problem = positive_ms(options.timeout, "request timeout")) return Error(*problem);
  // start() passes the limit on as a long, which a larger size_t would not fit.
  if (options.max_idle_per_host && *options.max_idle_per_host > static_cast<std::size_t>(LONG_MAX)) {
    return Error("idle connection limit out of range: " + std::to_string(*options.max_idle_per_host));
  }
  if (options.tcp_keepalive &&
      (options.tcp_keepalive->count() <= 0 || options.tcp_keepalive->count() > kMaxKeepaliveSeconds)) {
    return Error("TCP keep-alive must be between 1 and " + std::to_string(kMaxKeepaliveSeconds) + " s, got " +
                 std::to_string(options.tcp_keepalive->count()) + " s");
  }

  auto engine = std::make_shared<detail::HttpEngine>();
  engine->options = options;
  return std::shared_ptr<HttpClient>(new HttpClient(options, std::move(engine)));
}

std::shared_ptr<HttpClient> HttpClient::create_default() {
  auto client = create(HttpClientOptions{});
  if (!client) throw std::runtime_error("cannot create the HTTP client: " + client.error_text());
  return std::move(client).value();
}

HttpClient::HttpClient(HttpClientOptions options, std::shared_ptr<detail::HttpEngine> engine)
    : options_(options), engine_(std::move(engine)) {}

// Requests still under way end as cancelled. Blocks until the network thread has ended, unless it
// runs on that very thread.
HttpClient::~HttpClient() { engine_->shutdown(); }

// Gives back a handle in any case; if the request could not be queued, its transfer is already
// finished with the reason.
HttpRequestHandle HttpClient::start(HttpRequest request) {
  auto transfer = std::make_shared<detail::HttpTransfer>();
  transfer->request = std::move(request);
  transfer->engine = engine_;
  engine_->submit(transfer);
  return HttpRequestHandle(std::move(transfer));
}

// The request is queued by the call itself, before the returned task is first awaited.
Task<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) { return start(std::move(request)).response(); }

// Blocks the calling thread for the whole transfer. From a stream handler of the same client it
// returns an error at once, by the check in wait().
HttpResult<HttpResponse> HttpClient::send_blocking(HttpRequest request) { return start(std::move(request)).wait(); }

}  // namespace framework
