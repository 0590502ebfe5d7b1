// The HTTP client against loopback servers on the threaded runtime: buffered and streamed bodies,
// multipart uploads, timeouts, failure kinds, cancellation from a thread and by aborting the
// awaiting task, connection reuse, many requests at once, and a transport that starts only with
// the first request.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/http.hpp"
#include "framework/runtime.hpp"
#include "support/closed_port.hpp"
#include "support/loopback.hpp"
#include "support/raw_peer.hpp"

namespace http_client_test {

using framework::HttpClient;
using framework::HttpClientOptions;
using framework::HttpErrorKind;
using framework::HttpFormPart;
using framework::HttpRequest;
using framework::HttpResponse;
using framework::HttpResponseHead;
using framework::HttpResult;
using framework::Runtime;
using framework::Task;
using ::testing::HasSubstr;
using wexlor::testing::closed_port;
using namespace std::chrono_literals;

// kBound is kept below kRequestLimit so that a cancellation with no effect shows up as a failed 5
// s wait, instead of passing because the request ran into its own 10 s limit.
constexpr auto kBound = 5s;          // no single wait in this file takes longer
constexpr auto kRequestLimit = 10s;  // every request of a test client ends by then

// Waits at most `limit` for a task run on the runtime; none when it did not end in time.
template <typename T>
std::optional<T> run_bounded(Runtime& runtime, Task<T> task, std::chrono::milliseconds limit = kBound) {
  // The promise is shared because this function may return at the limit while the task still runs;
  // the coroutine's own reference keeps the promise alive for its late set_value.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // The lambda captures nothing and takes the task and promise as parameters, which are moved into
  // the coroutine frame. Captures would live in this temporary lambda and be gone once the
  // statement ends, while the coroutine may still be suspended.
  runtime.spawn([](Task<T> inner, std::shared_ptr<std::promise<T>> out) -> Task<void> {
    out->set_value(co_await std::move(inner));
  }(std::move(task), promise));
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Collects the chunks a stream handler receives (on the network thread).
struct ChunkLog {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> chunks;
  int status = 0;
  // Becomes the handler's return value, where false asks the client to end the transfer. Set it
  // before the request starts, since the network thread reads it.
  bool keep_going = true;

  // The returned handler keeps a plain pointer to this log, so the log must outlive every request
  // that uses it.
  framework::HttpChunkHandler handler() {
    return [this](const HttpResponseHead& head, std::string_view chunk) {
      std::lock_guard lock(mutex);
      status = head.status;
      // The chunk is a view, so it is copied into an owned string that stays valid after the
      // handler returns.
      chunks.emplace_back(chunk);
      arrived.notify_all();
      return keep_going;
    };
  }
  // The predicate is checked under the lock, so a chunk that came before this call counts as well.
  // Returns false when none arrives within kBound.
  bool wait_for_first() {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, kBound, [&] { return !chunks.empty(); });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return chunks.size();
  }
  // Tests on content compare this joined text, because the chunk boundaries on the client need not
  // match the server's writes.
  std::string joined() {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
  }
};

// Gives each test a fresh loopback server and a threaded runtime. Route handlers run on the
// server's worker threads and completions on other threads, so state shared with the test body is
// either atomic or guarded by mutex_.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A worker stays with its connection for as long as that is kept alive, so the pool must be
    // larger than the 40 simultaneous requests of the concurrency test. The server takes ownership
    // of the returned queue.
    server_.new_task_queue = [] { return new httplib::ThreadPool(48); };
    server_.set_tcp_nodelay(true);  // else each reused-connection answer waits for a delayed ACK
    server_.Get("/echo", [](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
    server_.Put("/echo", [](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nothing here", "text/plain");
    });
    // The part's metadata comes back in headers and its bytes as the raw body, so arbitrary binary
    // content can be compared without passing through JSON.
    server_.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Parts", std::to_string(req.files.size()));
      if (req.has_file("audio")) {
        const auto file = req.get_file_value("audio");
        res.set_header("X-File-Name", file.filename);
        res.set_header("X-Content-Type", file.content_type);
        res.set_content(file.content, "application/octet-stream");
      }
    });
    server_.Get("/whoami", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // The client's port identifies the connection: requests on a reused connection record the
      // same number.
      peer_ports_.push_back(req.remote_port);
      res.set_content("ok", "text/plain");
    });
    // Five events 30 ms apart.
    server_.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
      // The library calls this provider again and again until done(). With n = 0 the event goes
      // out at once, n = 1 to 4 each wait 30 ms first, and the call that finds n = 5 ends the
      // body, so a full stream takes about 120 ms. The counter is not reset, so one test can read
      // the stream only once.
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        const int n = events_sent_.load();
        if (n == 5) {
          sink.done();
          return true;
        }
        if (n > 0) std::this_thread::sleep_for(30ms);
        const std::string event = "data: {\"n\":" + std::to_string(n) + "}\n\n";
        // Stored before the write, so a client that already holds the first event reads a count of
        // at least 1.
        events_sent_.store(n + 1);
        return sink.write(event.data(), event.size());
      });
    });
    // A tick every 20 ms until the client goes away (or the test ends).
    server_.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (stopping_) return false;
        if (offset > 0) std::this_thread::sleep_for(20ms);
        static constexpr std::string_view kTick = "data: tick\n\n";
        if (sink.write(kTick.data(), kTick.size())) return true;
        // Only a failed write gets here, which means the client closed the connection. A stream
        // ended by stopping_ has returned earlier and is not counted.
        std::lock_guard lock(mutex_);
        ++streams_closed_;
        closed_.notify_all();
        return false;
      });
    });
    // Answers only after a long pause.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // The pause is at most 300 × 10 ms = 3 s, well beyond the 1 s limit of the timeout test, and
      // it is cut short when the fixture shuts down.
      for (int i = 0; i < 300 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
      res.set_content("late", "text/plain");
    });
    port_ = listener_.start(server_);
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    client_.reset();  // closes pooled connections first, so the server's workers end at once
    // Must be set before the listener stops: handlers still looping in /stall or /endless then
    // leave after their current short sleep instead of keeping server workers busy.
    stopping_ = true;
    listener_.stop();
  }

  // Reports the request as the server saw it; an absent header appears as an empty string. The
  // body must be valid UTF-8, as dump() throws otherwise. A NUL is fine because JSON escapes it,
  // but arbitrary binary data belongs on /upload.
  static void echo(const httplib::Request& req, httplib::Response& res) {
    nlohmann::json answer = {{"method", req.method},
                             {"content_type", req.get_header_value("Content-Type")},
                             {"probe", req.get_header_value("X-Probe")},
                             {"body", req.body}};
    res.set_header("X-Served-By", "loopback");
    res.set_content(answer.dump(), "application/json");
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Replaces the fixture's client, so a reference from an earlier call is dangling afterwards.
  // Options without a timeout get kRequestLimit, which keeps a stuck request from running on
  // indefinitely.
  HttpClient& client(HttpClientOptions options = {}) {
    if (!options.timeout) options.timeout = kRequestLimit;
    auto created = HttpClient::create(options);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error_text());
    client_ = std::move(created).value();
    return *client_;
  }

  bool wait_for_closed_streams(int count) {
    std::unique_lock lock(mutex_);
    return closed_.wait_for(lock, kBound, [&] { return streams_closed_ >= count; });
  }

  std::vector<int> peer_ports() {
    std::lock_guard lock(mutex_);
    return peer_ports_;
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the client
  // and the server state that its tasks may touch.
  Runtime runtime_{Runtime::Options{Runtime::Driver::Threaded, 4, 2}};
  httplib::Server server_;
  wexlor::testing::LoopbackListener listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> events_sent_{0};
  std::mutex mutex_;
  std::condition_variable closed_;
  int streams_closed_ = 0;
  std::vector<int> peer_ports_;
  std::shared_ptr<HttpClient> client_;
};

TEST_F(HttpClientTest, BufferedRequestsCarryMethodHeadersAndBodyBothWays) {
  auto& http = client();
  struct Case {
    HttpRequest request;
    int status;
    std::string method, content_type, probe, body;  // as the server saw them (empty for /missing)
  };
  // ordered_json keeps insertion order, which the byte-for-byte comparison below needs. Plain json
  // sorts its keys and would put isProperClient first.
  const nlohmann::ordered_json payload = {{"query", "add milk"}, {"task", "add milk"}, {"isProperClient", true}};
  std::vector<Case> cases;
  cases.push_back({HttpRequest::get(url("/echo")).header("X-Probe", "p1"), 200, "GET", "", "p1", ""});
  cases.push_back({HttpRequest::post(url("/echo")).json(payload), 200, "POST", "application/json", "",
                   R"({"query":"add milk","task":"add milk","isProperClient":true})"});
  // The explicit length keeps the NUL and what follows it; built from the literal alone, the
  // string would end after "a".
  auto put = HttpRequest::post(url("/echo")).bytes(std::string("a\0b", 3), "application/octet-stream");
  put.method = "PUT";
  cases.push_back({put, 200, "PUT", "application/octet-stream", "", std::string("a\0b", 3)});
  cases.push_back({HttpRequest::get(url("/missing")), 404, "", "", "", ""});

  for (auto& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.url);
    // Once awaited from a task, once from a plain thread.
    auto awaited = run_bounded(runtime_, http.send(c.request));
    ASSERT_TRUE(awaited.has_value());
    auto blocking = http.send_blocking(c.request);
    for (auto* result : {&*awaited, &blocking}) {
      ASSERT_TRUE(result->ok()) << result->error_text();
      const HttpResponse& response = result->value();
      EXPECT_EQ(response.status, c.status);
      EXPECT_FALSE(response.body_error);
      // An HTTP error status is still a successful transfer: the result is ok and carries the 404
      // with its body. That route answers in plain text, so the header and JSON checks below do
      // not apply.
      if (c.status == 404) {
        EXPECT_EQ(response.body, "nothing here");
        continue;
      }
      // The server sent this name as X-Served-By; looking it up in lower case checks that header
      // names match regardless of case.
      EXPECT_EQ(framework::find_header(response.headers, "x-served-by"), "loopback");
      const auto seen = nlohmann::json::parse(response.body);
      EXPECT_EQ(seen["method"], c.method);
      EXPECT_EQ(seen["content_type"], c.content_type);
      EXPECT_EQ(seen["probe"], c.probe);
      EXPECT_EQ(seen["body"].get<std::string>(), c.body);
    }
  }
}

TEST_F(HttpClientTest, MultipartUploadArrivesIntact) {
  auto& http = client();
  std::string audio = "ID3";
  // 7 and 256 share no factor, so every run of 256 steps produces each byte value once, including
  // NUL, CR and LF, which would expose any text handling of the upload. The total is 3 + 70000 =
  // 70003 bytes.
  for (int i = 0; i < 70000; ++i) audio.push_back(static_cast<char>(i * 7 % 256));  // NULs, 0xFF...
  auto part = HttpFormPart::file("audio", audio, "audio.mp3", "audio/mpeg");
  ASSERT_TRUE(part.ok());

  auto result = run_bounded(runtime_, http.send(HttpRequest::post(url("/upload")).form({*part})));
  ASSERT_TRUE(result && result->ok()) << (result ? result->error_text() : "timed out");
  const auto& response = result->value();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(framework::find_header(response.headers, "X-Parts"), "1");
  EXPECT_EQ(framework::find_header(response.headers, "X-File-Name"), "audio.mp3");
  EXPECT_EQ(framework::find_header(response.headers, "X-Content-Type"), "audio/mpeg");
  EXPECT_EQ(response.body.size(), audio.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 70003-byte strings.
  EXPECT_TRUE(response.body == audio);
}

TEST(HttpFormPart, RefusesContentTypesThatAreNotMimeTypes) {
  for (const char* type : {"audio/mpeg", "audio/wav", "text/plain; charset=utf-8"}) {
    EXPECT_TRUE(HttpFormPart::file("audio", "x", "a", type).ok()) << type;
  }
  // The last entry contains a line break: the type is written into the part's header, where a
  // break would begin another header line.
  for (const char* type : {"", "audio", "audio/", "/mpeg", "audio mpeg/x", "audio/mpeg\r\nX-Evil: 1"}) {
    auto part = HttpFormPart::file("audio", "x", "a", type);
    ASSERT_FALSE(part.ok()) << type;
    EXPECT_THAT(part.error_text(), HasSubstr("invalid content type"));
  }
}

TEST_F(HttpClientTest, StreamedBodyIsDeliveredChunkByChunkWhileItArrives) {
  auto& http = client();
  ChunkLog log;
  std::atomic<int> sent_at_first_chunk{-1};
  auto handler = log.handler();
  auto request =
      HttpRequest::get(url("/events")).stream([&, handler](const HttpResponseHead& head, std::string_view c) {
        int expected = -1;
        // Only the first chunk finds -1 and stores the server's count; later calls fail the
        // exchange and leave it alone. A value below 5 shows that the client handed over data
        // while the server still had events to send.
        sent_at_first_chunk.compare_exchange_strong(expected, events_sent_.load());
        return handler(head, c);
      });

  auto result = run_bounded(runtime_, http.send(std::move(request)));
  ASSERT_TRUE(result && result->ok()) << (result ? result->error_text() : "timed out");
  EXPECT_EQ(result->value().status, 200);
  // With a stream handler the bytes go only to the handler, and the response's own body stays
  // empty.
  EXPECT_TRUE(result->value().body.empty());
  EXPECT_FALSE(result->value().body_error);
  EXPECT_EQ(log.status, 200);
  EXPECT_GT(log.count(), 1u);
  EXPECT_LT(sent_at_first_chunk.load(), 5) << "the first chunk came only after the whole body was sent";
  EXPECT_EQ(log.joined(),
            "data: {\"n\":0}\n\ndata: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: {\"n\":3}\n\ndata: {\"n\":4}\n\n");
}

TEST_F(HttpClientTest, WholeRequestTimeoutEndsASlowStreamAndAStalledHead) {
  auto& http = client({.connect_timeout = 2s, .timeout = 1s});

  // The head arrived: the response comes back with what was read and a body error.
  ChunkLog log;
  // The first tick is sent without a pause, so the head is in long before the 1 s limit, and ticks
  // every 20 ms keep the stream busy. Only a limit on the whole request can end it, not one on
  // idle time.
  auto streamed = run_bounded(runtime_, http.send(HttpRequest::get(url("/endless")).stream(log.handler())));
  ASSERT_TRUE(streamed && streamed->ok()) << (streamed ? streamed->error_text() : "timed out");
  EXPECT_EQ(streamed->value().status, 200);
  ASSERT_TRUE(streamed->value().body_error);
  EXPECT_EQ(streamed->value().body_error->http_kind, HttpErrorKind::Timeout) << streamed->value().body_error->message;
  EXPECT_GT(log.count(), 0u);

  // No head within the limit: the request fails.
  auto stalled = run_bounded(runtime_, http.send(HttpRequest::get(url("/stall"))));
  ASSERT_TRUE(stalled.has_value());
  ASSERT_FALSE(stalled->ok());
  EXPECT_EQ(stalled->error().http_kind, HttpErrorKind::Timeout);
  EXPECT_THAT(stalled->error_text(), HasSubstr("timed out"));
}

// An HTTPS server on loopback whose certificate for 127.0.0.1 no authority signed: a client that
// checks certificates refuses it.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    if (key_ == nullptr || cert_ == nullptr) throw std::runtime_error("cannot make a key and a certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Validity starts an hour ago and lasts a day from now, so the dates are in order and the
    // client's refusal comes from the missing authority alone.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name and the certificate is signed with its own key, which
    // makes it self-signed.
    X509_set_issuer_name(cert_, name);
    X509_set_pubkey(cert_, key_);
    if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the certificate");
    server_ = std::make_unique<httplib::SSLServer>(cert_, key_);
    server_->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("served", "text/plain"); });
    port_ = listener_.start(*server_);
  }
  // The listener stops before the key and certificate are released. OpenSSL counts references and
  // the server's context holds its own, so these calls drop only the ones made here, even though
  // server_ is destroyed later.
  ~SelfSignedServer() {
    listener_.stop();
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  SelfSignedServer(const SelfSignedServer&) = delete;
  SelfSignedServer& operator=(const SelfSignedServer&) = delete;

  int port() const { return port_; }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::unique_ptr<httplib::SSLServer> server_;
  wexlor::testing::LoopbackListener listener_;
  int port_ = 0;
};

TEST_F(HttpClientTest, FailuresCarryTheirKindAndTheTransportsText) {
  auto& http = client({.connect_timeout = 2s});
  const SelfSignedServer untrusted;
  struct Case {
    std::string url;
    HttpErrorKind kind;
    std::string text;
  };
  // Each row fails at a different stage: nobody listens on the port, the peer answers a TLS
  // handshake with plain HTTP, the certificate is not accepted, and the last two schemes are
  // refused. The file URL must fail even where that path exists.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", HttpErrorKind::Connect, "Failed to connect"},
      {"https://127.0.0.1:" + std::to_string(port_) + "/echo", HttpErrorKind::Tls, "SSL"},  // plain server
      {"https://127.0.0.1:" + std::to_string(untrusted.port()) + "/", HttpErrorKind::Tls, "certificate"},
      {"nosuchscheme://127.0.0.1/", HttpErrorKind::Other, "nosuchscheme"},
      {"file:///etc/hostname", HttpErrorKind::Other, "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = run_bounded(runtime_, http.send(HttpRequest::get(c.url)));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().http_kind, c.kind) << result->error_text();
    EXPECT_THAT(result->error_text(), HasSubstr(c.text));
  }
}

TEST_F(HttpClientTest, CancelEndsAStreamAtOnceAndTheHandlerIsNotCalledAgain) {
  auto& http = client();
  ChunkLog log;
  auto handle = http.start(HttpRequest::get(url("/endless")).stream(log.handler()));
  std::promise<HttpResult<HttpResponse>> outcome;
  auto awaited = outcome.get_future();
  // The coroutine reaches handle and outcome through this lambda object, so waiter has to stay a
  // named local that lives until the outcome is ready; spawning a temporary lambda would leave it
  // reading freed captures.
  auto waiter = [handle, &outcome]() -> Task<void> { outcome.set_value(co_await handle.response()); };
  ASSERT_TRUE(log.wait_for_first());

  runtime_.spawn(waiter());
  std::this_thread::sleep_for(50ms);  // the task is suspended on the transfer by now
  handle.cancel();
  // Taken immediately after cancel() and compared again once the server has seen the close; equal
  // counts mean no chunk was delivered in between.
  const auto after_cancel = log.count();

  // The server would go on until the request limit: the waiter must not wait for that.
  ASSERT_EQ(awaited.wait_for(2s), std::future_status::ready);
  auto result = awaited.get();
  ASSERT_FALSE(result.ok());
  // Cancelling through the handle fails the whole result although the head and some chunks had
  // arrived. A stop requested by the stream handler instead gives an ok response with a body
  // error.
  EXPECT_EQ(result.error().http_kind, HttpErrorKind::Cancelled);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(wait_for_closed_streams(1)) << "the server never saw the connection close";
  EXPECT_EQ(log.count(), after_cancel);
}

TEST_F(HttpClientTest, AbortingTheAwaitingTaskCancelsTheTransfer) {
  auto& http = client();
  ChunkLog log;
  auto body = [&]() -> Task<void> {
    auto result = co_await http.send(HttpRequest::get(url("/endless")).stream(log.handler()));
    // Aborting must end the coroutine at its suspension point, so reaching this line at all is the
    // failure, whatever the request returned.
    ADD_FAILURE() << "the aborted task resumed after the request";
    (void)result;
  };
  auto task = runtime_.spawn(body());
  ASSERT_TRUE(log.wait_for_first());
  task.abort();

  EXPECT_TRUE(wait_for_closed_streams(1)) << "the server never saw the connection close";
  auto joined = run_bounded(runtime_, task.join());
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->ok());
  EXPECT_EQ(joined->error_text(), "task aborted");
}

TEST_F(HttpClientTest, StreamHandlerStopsTheTransferByReturningFalse) {
  auto& http = client();
  ChunkLog log;
  // The handler refuses the very first chunk, so exactly one is logged although the server would
  // go on sending.
  log.keep_going = false;
  auto result = run_bounded(runtime_, http.send(HttpRequest::get(url("/endless")).stream(log.handler())));
  ASSERT_TRUE(result && result->ok()) << (result ? result->error_text() : "timed out");
  ASSERT_TRUE(result->value().body_error);
  EXPECT_EQ(result->value().body_error->http_kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(log.count(), 1u);
  EXPECT_TRUE(wait_for_closed_streams(1));
}

TEST_F(HttpClientTest, DroppingTheClientEndsItsRequests) {
  auto& http = client();
  auto handle = http.start(HttpRequest::get(url("/stall")));
  // Gives the request time to reach the server, so the client is dropped during a transfer that is
  // still waiting for its head.
  std::this_thread::sleep_for(50ms);
  client_.reset();
  // The handle stays usable after its client is gone and reports the cancellation. The http
  // reference above is dangling from the reset on.
  auto result = handle.wait();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().http_kind, HttpErrorKind::Cancelled);
}

TEST_F(HttpClientTest, SequentialRequestsReuseOnePooledConnection) {
  struct Case {
    std::size_t max_idle;
    std::size_t connections;
  };
  // With room for idle connections, three requests share one and show a single port; with none
  // kept, each request opens its own and three distinct ports appear.
  for (const auto& c : {Case{5, 1}, Case{0, 3}}) {
    SCOPED_TRACE("max idle " + std::to_string(c.max_idle));
    {
      std::lock_guard lock(mutex_);
      // Both cases run on one fixture, so ports of the previous case must not be counted again.
      // The new client below likewise starts with an empty pool.
      peer_ports_.clear();
    }
    auto& http = client({.max_idle_per_host = c.max_idle});
    for (int i = 0; i < 3; ++i) {
      auto result = run_bounded(runtime_, http.send(HttpRequest::get(url("/whoami"))));
      ASSERT_TRUE(result && result->ok());
    }
    const auto ports = peer_ports();
    EXPECT_EQ(ports.size(), 3u);
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), c.connections);
  }
}

TEST_F(HttpClientTest, ManyConcurrentRequestsEachGetTheirOwnAnswerOnTheirOwnExecutor) {
  auto& http = client();
  constexpr int kRequests = 40;
  std::atomic<int> correct{0};
  std::atomic<int> on_own_strand{0};
  auto body = [&](int n) -> Task<void> {
    auto request = HttpRequest::post(url("/echo")).bytes(std::to_string(n), "text/plain");
    auto result = co_await http.send(std::move(request));
    // Read after the await, to see where the coroutine resumed. target() gives null for any other
    // executor type, and running_in_this_thread() tells whether this code really runs inside the
    // task's strand and not on the network thread.
    auto executor = co_await framework::asio::this_coro::executor;
    using Strand = framework::asio::strand<framework::asio::io_context::executor_type>;
    if (const auto* strand = executor.target<Strand>(); strand && strand->running_in_this_thread()) ++on_own_strand;
    if (result.ok() && nlohmann::json::parse(result->body)["body"] == std::to_string(n)) ++correct;
  };
  std::vector<framework::TaskHandle> tasks;
  tasks.reserve(kRequests);
  // All tasks are spawned before the first join, so their requests overlap, and a mixed-up answer
  // would fail the comparison of n with the echoed body.
  for (int n = 0; n < kRequests; ++n) tasks.push_back(runtime_.spawn(body(n)));
  for (auto& task : tasks) {
    auto joined = run_bounded(runtime_, task.join());
    ASSERT_TRUE(joined && joined->ok());
  }
  EXPECT_EQ(correct.load(), kRequests);
  EXPECT_EQ(on_own_strand.load(), kRequests);
}

TEST(HttpClientCreate, RefusesOptionsThatCannotBeApplied) {
  struct Case {
    HttpClientOptions options;
    const char* problem;  // null: accepted
  };
  const std::vector<Case> cases = {
      {{.connect_timeout = 10s, .timeout = 30s, .max_idle_per_host = 5}, nullptr},
      {{.connect_timeout = 5s, .timeout = 60s, .max_idle_per_host = 4, .tcp_keepalive = 30s, .tcp_nodelay = true},
       nullptr},
      {{.connect_timeout = 0ms}, "connect timeout must be positive"},
      {{.timeout = -1ms}, "request timeout must be positive"},
      {{.tcp_keepalive = 0s}, "TCP keep-alive must be between"},
      {{.tcp_keepalive = 40000s}, "TCP keep-alive must be between"},
  };
  for (const auto& c : cases) {
    auto client = HttpClient::create(c.options);
    if (c.problem) {
      ASSERT_FALSE(client.ok()) << c.problem;
      EXPECT_THAT(client.error_text(), HasSubstr(c.problem));
    } else {
      EXPECT_TRUE(client.ok()) << client.error_text();
    }
  }
  EXPECT_TRUE(HttpClient::create_default());
}

// A client that sends nothing costs neither the transport library nor a network thread; its
// first request brings both. Run in a fresh process, where nothing else has loaded the library.
TEST(HttpClientCreate, TheTransportStartsWithTheFirstRequest) {
  // The threadsafe style starts the test binary anew for the child, so libraries and threads left
  // by earlier tests cannot affect the checks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // /proc/self/task has one entry for each thread of the process.
  const auto threads = [] {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks));
  };
  // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking does not
  // load it.
  const auto library_loaded = [] { return dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) != nullptr; };
  // Each exit code from 10 to 14 names the step that failed, as the child's status is all the
  // parent gets to see. _exit ends the process without running destructors or exit handlers, so no
  // client teardown can alter the result.
  EXPECT_EXIT(
      {
        const auto before = threads();
        auto http = HttpClient::create({.max_idle_per_host = 2}).value();
        auto other = HttpClient::create_default();
        if (library_loaded()) _exit(10);
        if (threads() != before) _exit(11);
        const auto port = std::to_string(wexlor::testing::closed_port());
        auto refused = http->send_blocking(HttpRequest::get("http://127.0.0.1:" + port + "/"));
        if (refused.ok() || refused.error().http_kind != HttpErrorKind::Connect) _exit(12);
        if (!library_loaded()) _exit(13);
        // The network thread, and maybe a name-resolution thread of the library's still ending.
        if (threads() <= before) _exit(14);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpStatusText, NamesStandardStatusesAndMarksOthers) {
  EXPECT_EQ(framework::http_status_text(404), "404 Not Found");
  EXPECT_EQ(framework::http_status_text(418), "418 I'm a teapot");
  EXPECT_EQ(framework::http_status_text(599), "599 <unknown status code>");
}

// A held body: the peer offers 1 GiB as fast as it can, the transfer is held from its start, and
// the client reads nothing (the peer gets no further than the kernel's buffers) until the hold is
// released; then the body flows again, and the whole-request limit still ends a transfer that
// stays held.
TEST_F(HttpClientTest, AHeldBodyIsNotReadUntilReleased) {
  using wexlor::testing::RawPeer;
  // The head carries no Content-Length, so the body lasts until the connection closes, and the
  // client cannot know its size in advance.
  RawPeer peer([](RawPeer::Connection& connection) {
    if (connection.write("HTTP/1.1 200 OK\r\n\r\n")) connection.write_repeated("y", std::size_t{1} << 30);
  });
  HttpClientOptions options;
  // Leaves room for the 500 ms hold and up to 5 s of flow, yet is short enough that the second
  // hold runs into it soon.
  options.timeout = 6s;
  auto http = HttpClient::create(options).value();
  std::atomic<std::size_t> received{0};
  auto handle =
      http->start(HttpRequest::get(peer.base_url() + "/").stream([&](const HttpResponseHead&, std::string_view chunk) {
        received += chunk.size();
        return true;
      }));
  handle.hold_body(true);
  std::this_thread::sleep_for(500ms);  // would be hundreds of MB without the hold
  EXPECT_EQ(received.load(), 0u);
  // Zero bytes at the handler could also mean the client was buffering them itself; the peer's low
  // count shows that they were not read from the socket.
  EXPECT_LE(peer.bytes_written(), RawPeer::kKernelSlackBytes);

  handle.hold_body(false);
  const auto flowing = std::chrono::steady_clock::now() + kBound;
  // Polls until 4 MiB (4 << 20 = 4194304 bytes) have arrived or kBound is over; the check after
  // the loop tells the two apart.
  while (received.load() < (4u << 20) && std::chrono::steady_clock::now() < flowing) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(received.load(), 4u << 20) << "released, the body flows again";
  handle.hold_body(true);
  auto outcome = handle.wait();
  // The head arrived before the limit struck, so the response is ok and the timeout is reported as
  // a body error.
  ASSERT_TRUE(outcome.ok());
  ASSERT_TRUE(outcome->body_error.has_value());
  EXPECT_EQ(outcome->body_error->http_kind, HttpErrorKind::Timeout);
}

TEST_F(HttpClientTest, ABufferedBodyStopsAtItsLimit) {
  using wexlor::testing::RawPeer;
  RawPeer endless([](RawPeer::Connection& connection) {
    if (connection.write("HTTP/1.1 200 OK\r\n\r\n")) connection.write_repeated("z", std::size_t{1} << 30);
  });
  auto http = HttpClient::create(HttpClientOptions{}).value();
  auto outcome = http->send_blocking(HttpRequest::get(endless.base_url() + "/").limit_body(1000));
  ASSERT_TRUE(outcome.ok());
  ASSERT_TRUE(outcome->body_error.has_value());
  EXPECT_EQ(outcome->body_error->http_kind, HttpErrorKind::TooLarge);
  EXPECT_EQ(outcome->body_error->message, "response body larger than 1000 bytes");
  // The bytes up to the limit are kept, exactly 1000 of them, next to the TooLarge error.
  EXPECT_EQ(outcome->body, std::string(1000, 'z'));
  // The peer offers 1 GiB, so a count within 1 MiB plus the kernel's buffers shows that the client
  // stopped reading instead of draining and discarding the rest.
  EXPECT_LE(endless.bytes_written(), (1u << 20) + RawPeer::kKernelSlackBytes);

  // Escape and newline each become a space, so an excerpt stays on one line and cannot carry
  // terminal control sequences.
  EXPECT_EQ(framework::http_body_excerpt("short\x1b[31m\n"), "short [31m ");
  EXPECT_EQ(framework::http_body_excerpt(std::string(300, 'a'), 4), "aaaa... [cut, 300 bytes]");
  // Each character here takes two bytes, so a cut at 3 would split the second; the excerpt backs
  // up to 2 bytes and still reports the full 4.
  EXPECT_EQ(framework::http_body_excerpt("\xC3\xBC\xC3\xBC", 3), "\xC3\xBC... [cut, 4 bytes]");
  // The last argument says whether the text is the complete body. With false, "abc" gets the cut
  // mark although it is under the 200 limit, and its length is given only as a lower bound.
  EXPECT_EQ(framework::http_body_excerpt("abc", 200, false), "abc... [cut, over 3 bytes]");
}

}  // namespace http_client_test
