// The speech-to-text client and the retry around it, against a loopback server: how the audio is
// announced, how each answer and refusal is read, and the one retry after 500 ms of virtual time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/clock.hpp"
#include "framework/runtime.hpp"
#include "services/retry.hpp"
#include "services/stt_api.hpp"
#include "support/closed_port.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/raw_peer.hpp"
#include "utils/logger.hpp"

namespace stt_api_test {

using framework::Clock;
using framework::Runtime;
using ::testing::HasSubstr;
using wexlor::services::retry::RetryError;
using wexlor::services::retry::with_retry;
using wexlor::services::stt_api::SttApiClient;
using wexlor::services::stt_api::SttApiError;
using wexlor::services::stt_api::SttApiResponse;
using wexlor::testing::closed_port;
using wexlor::testing::LogCapture;
using namespace std::chrono_literals;

using SttResult = framework::Result<SttApiResponse, SttApiError>;

// What the server saw of one upload.
struct Upload {
  std::string path;
  // Counts all multipart file parts of the request, so an extra part sent beside the audio shows
  // up as a number other than 1. The name, type and data below are filled from the part called
  // "audio" and stay empty when there is none.
  std::size_t parts = 0;
  std::string file_name;
  std::string content_type;
  std::string data;
  bool authorization = false;
  // Read from the framework clock inside the server's handler. Under virtual time the difference
  // between two uploads is the delay the retry waited, not the time the machine took.
  Clock::time_point at;
};

// A default Reply is status 200 with an empty body. Cases that are refused before sending leave it
// at that, since no request ever fetches it.
struct Reply {
  int status = 200;
  std::string body;
};

// Served whenever a test sets no replies. The leading space in the text is deliberate data: tests
// expect " hello world" back, so the client must not trim it.
const std::string kGood =
    R"({"text":" hello world","format_type":"dictation","confidence":0.95,"duration_seconds":1.5})";
// The explicit length 5 keeps the NUL byte at the end of the tag, where a plain C string
// conversion would stop after four bytes. The whole is 5 + 200 = 205 bytes, under one kilobyte,
// which is why the log record speaks of 0KB.
const std::string kMp3 = std::string("ID3\x04\x00", 5) + std::string(200, 'x');

// Each test gets its own server, runtime and lists, so replies and uploads don't carry over
// between tests. Within one test they do: uploads_ only grows, and a loop over cases has to
// compare against its size before the call.
class SttApiTest : public ::testing::Test {
 protected:
  // Virtual time is switched on before any request, so the 500 ms retry delay costs no real
  // waiting and can be compared exactly.
  void SetUp() override {
    Clock::use_virtual_time();
    // The handler runs on a server thread while the test thread waits in block_on, so it holds
    // mutex_ for its whole body. It records the upload first and picks the reply afterwards, which
    // means a request answered with an error is counted too.
    server_.Post("/api/transcribe", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      Upload upload;
      upload.path = req.path;
      upload.parts = req.files.size();
      if (req.has_file("audio")) {
        const auto file = req.get_file_value("audio");
        upload.file_name = file.filename;
        upload.content_type = file.content_type;
        upload.data = file.content;
      }
      upload.authorization = req.has_header("Authorization");
      upload.at = Clock::now();
      uploads_.push_back(upload);
      // The reply is copied, not referenced, because the erase on the next line would destroy the
      // element it came from.
      const Reply reply = replies_.empty() ? Reply{200, kGood} : replies_.front();
      // The list shrinks only while more than one reply is left. With replies A and B the first
      // request gets A, the second gets B, and so does each request after that. A single reply
      // therefore serves both attempts of a retry.
      if (replies_.size() > 1) replies_.erase(replies_.begin());
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    port_ = listener_.start(server_);
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, so a
    // listener that got no port ends the test here and not in a confusing connection error.
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    // The server has to stop while the mutex and the lists its handler uses still exist. The real
    // clock is restored afterwards so that later tests in the same process don't inherit virtual
    // time.
    listener_.stop();
    Clock::use_real_time();
  }

  // Valid only after SetUp, as port_ is 0 until the listener has started.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replies given in turn; the last one stays for every later request.
  void answer(std::vector<Reply> replies) {
    // Replaces the whole list, so the reply that stayed behind from an earlier case can't leak
    // into the next. Recorded uploads are left alone.
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
  }
  // Returns a copy taken under the lock, so a test can walk it without holding mutex_. It is a
  // snapshot: a later request needs a new call.
  std::vector<Upload> uploads() {
    std::lock_guard lock(mutex_);
    return uploads_;
  }

  // Makes a single attempt with no retry and runs it to its end on the fixture's runtime. An empty
  // base_url selects the fixture's own server; the tests for unreachable services pass another
  // address.
  SttResult transcribe(std::string audio, std::string base_url = {}) {
    auto client = SttApiClient::from_env_optimized(base_url.empty() ? base() : base_url);
    return runtime_.block_on(client.transcribe(std::move(audio)));
  }

  using Retried = framework::Result<SttApiResponse, RetryError<wexlor::services::stt_api::SttApiError>>;

  // The client and the audio are taken by value so that they live in the coroutine frame. The
  // attempt lambda refers to both, and those references must stay valid while the coroutine is
  // suspended for a request or for the delay between attempts. The runtime is only referenced and
  // must outlive the task.
  static framework::Task<Retried> retried(Runtime& runtime, SttApiClient client, std::string audio) {
    // The audio is passed on without a move, because the lambda runs once per attempt and the
    // second attempt must send the same bytes.
    auto attempt = [&client, &audio] { return client.transcribe(audio); };
    // The 1 counts retries, not attempts: a call that keeps failing is made twice and reports
    // "after 2 attempts".
    co_return co_await with_retry(runtime, attempt, 1);
  }

  Retried transcribe_with_retry(std::string audio, std::string base_url = {}) {
    auto client = SttApiClient::from_env_optimized(base_url.empty() ? base() : base_url);
    return runtime_.block_on(retried(runtime_, std::move(client), std::move(audio)));
  }

  Runtime runtime_{Runtime::Options{Runtime::Driver::Manual}};
  httplib::Server server_;
  // Declared after server_, so it is destroyed before the server it was started with. The mutex
  // and the lists come later still and are destroyed even earlier, so this order alone doesn't
  // protect the handler; the stop in TearDown must come first.
  wexlor::testing::LoopbackListener listener_;
  int port_ = 0;
  // Guards uploads_ and replies_, which the test thread and the server's handler share.
  std::mutex mutex_;
  std::vector<Upload> uploads_;
  std::vector<Reply> replies_;
};

TEST_F(SttApiTest, AnnouncesTheAudioByItsFirstBytesAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string audio;
    const char* file_name;  // nullptr: refused before sending
    const char* content_type;
    std::string error;
  };
  const std::string refused = "Invalid audio data: Invalid audio format: expected MP3 or WAV";
  // The pairs probe the borders of the format check. A frame sync needs FF followed by a byte
  // whose top three bits are set: E0 is 1110 0000 and FB is 1111 1011, so both pass, while C0 is
  // 1100 0000 and fails. "RIF" and "ID" are one byte short of their tags. Strings with embedded
  // NUL bytes are built with an explicit length or a repeat count, or they would be cut short.
  const std::vector<Case> cases = {
      {"ID3v2 tag", "ID3" + std::string(50, '\0'), "audio.mp3", "audio/mpeg", ""},
      {"frame sync FF FB", std::string("\xFF\xFB\x90\x64", 4) + std::string(50, 'a'), "audio.mp3", "audio/mpeg", ""},
      {"frame sync FF E0, three top bits", std::string("\xFF\xE0\x00", 3), "audio.mp3", "audio/mpeg", ""},
      {"RIFF header", "RIFF" + std::string(40, '\0'), "audio.wav", "audio/wav", ""},
      {"FF 00 is no frame sync", std::string("\xFF\x00\x00\x00", 4), nullptr, nullptr, refused},
      {"FF C0, only two top bits", std::string("\xFF\xC0\x00", 3), nullptr, nullptr, refused},
      {"RIF without its F", "RIF", nullptr, nullptr, refused},
      {"two bytes of a tag", "ID", nullptr, nullptr, refused},
      {"one byte", std::string("\xFF", 1), nullptr, nullptr, refused},
      {"text", "hello there", nullptr, nullptr, refused},
      {"empty", "", nullptr, nullptr, "Invalid audio data: Audio data is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uploads from earlier cases are still in the list, so each case checks growth: none for
    // refused audio, exactly one for accepted audio.
    const auto before = uploads().size();
    const auto result = transcribe(c.audio);
    const auto seen = uploads();
    if (c.file_name == nullptr) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().display_text(), c.error);
      EXPECT_EQ(seen.size(), before) << "refused audio is never sent";
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().display_text();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& upload = seen.back();
    EXPECT_EQ(upload.path, "/api/transcribe");
    EXPECT_EQ(upload.parts, 1U);
    EXPECT_EQ(upload.file_name, c.file_name);
    EXPECT_EQ(upload.content_type, c.content_type);
    // Compares the whole body, NUL bytes included, so audio cut at its first NUL would fail here.
    EXPECT_EQ(upload.data, c.audio);
    EXPECT_FALSE(upload.authorization);
  }
}

TEST_F(SttApiTest, ReadsTheAnswerAndWritesItsRecords) {
  LogCapture logs;
  // The body has an unknown field, "extra", which must be ignored, and lacks duration_seconds,
  // which must be read as absent and not as an error.
  answer({{200, R"({"text":" hello world","format_type":"dictation","confidence":0.95,"language":"en","extra":[1]})"}});
  const auto result = transcribe(kMp3);
  ASSERT_TRUE(result.ok()) << result.error().display_text();
  EXPECT_EQ(result->text, " hello world");
  EXPECT_EQ(result->format_type, "dictation");
  EXPECT_DOUBLE_EQ(result->confidence, 0.95);
  EXPECT_FALSE(result->duration_seconds.has_value());
  EXPECT_EQ(result->language, "en");
  const auto lines = logs.lines();
  const std::string target("wexlor_app_lib::services::stt_api");
  EXPECT_THAT(lines, ::testing::Contains(LogCapture::line(target, framework::log::Level::Info,
                                                          "Sending 0KB audio to STT API at " + base())));
  // The 12 characters are the leading space plus the 11 of "hello world", so the count is taken
  // from the untrimmed text.
  EXPECT_THAT(lines, ::testing::Contains(LogCapture::line(target, framework::log::Level::Info,
                                                          "STT API response: 12 chars, format: dictation, "
                                                          "confidence: 0.95")));
}

TEST_F(SttApiTest, EachStatusAndCodeBecomesItsError) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // the display text
  };
  // These bodies are named because the expected messages quote them: when a success can't be
  // parsed, the raw answer is appended after the reason.
  const std::string no_confidence = R"({"text":"hi","format_type":"dictation"})";
  const std::string wrong_type = R"({"text":5,"format_type":"dictation","confidence":1})";
  // The code in the body picks the error, not the HTTP status: 401 with AUTH_ERROR is an
  // authentication failure, while 401 with auth_error is a general API failure. A refusal that
  // doesn't parse, whether plain text or a number in `error`, falls back to the status line and
  // the raw body. A 200 with an unusable body is a failure as well.
  const std::vector<Case> cases = {
      {"AUTH_ERROR", {401, R"({"error":"bad key","code":"AUTH_ERROR"})"}, "Authentication failed: bad key"},
      {"RATE_LIMITED", {429, R"({"error":"slow down","code":"RATE_LIMITED"})"}, "Rate limited: slow down"},
      {"CONFIG_ERROR", {500, R"({"error":"no model","code":"CONFIG_ERROR"})"}, "Configuration error: no model"},
      {"INVALID_AUDIO",
       {400, R"({"error":"cannot decode","code":"INVALID_AUDIO"})"},
       "Invalid audio data: cannot decode"},
      {"INVALID_INPUT", {422, R"({"error":"no part","code":"INVALID_INPUT"})"}, "Invalid audio data: no part"},
      {"codes compare exactly", {401, R"({"error":"bad key","code":"auth_error"})"}, "API request failed: bad key"},
      {"unknown code", {503, R"({"error":"busy","code":"OVERLOADED"})"}, "API request failed: busy"},
      {"refusal that is not JSON", {502, "upstream down"}, "API request failed: HTTP 502 Bad Gateway: upstream down"},
      {"refusal of the wrong shape",
       {500, R"({"error":5,"code":"X"})"},
       R"(API request failed: HTTP 500 Internal Server Error: {"error":5,"code":"X"})"},
      {"success without confidence",
       {200, no_confidence},
       "API request failed: Failed to parse response: missing field `confidence` in struct SttApiResponse - " +
           no_confidence},
      {"success with a number for text",
       {200, wrong_type},
       "API request failed: Failed to parse response: invalid type: integer `5`, expected a string for field `text` "
       "in struct SttApiResponse - " +
           wrong_type},
      {"success that is a list",
       {200, "[]"},
       "API request failed: Failed to parse response: invalid type: sequence, expected struct SttApiResponse - []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer({c.reply});
    const auto result = transcribe(kMp3);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display_text(), c.error);
  }
}

// Calls the parsers directly, without a server. The struct name in each message tells which of the
// two records was being read.
TEST(SttApiReader, NamesTheRefusalRecord) {
  const auto parsed = wexlor::services::stt_api::parse_error_response(R"({"error":"x"})");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error_text(), "missing field `code` in struct SttApiErrorResponse");
  const auto listed = wexlor::services::stt_api::parse_error_response("[1]");
  ASSERT_FALSE(listed.ok());
  EXPECT_THAT(listed.error_text(), HasSubstr("struct SttApiErrorResponse"));
  const auto garbage = wexlor::services::stt_api::parse_response("{not json");
  ASSERT_FALSE(garbage.ok());
  // Only the presence of a message is fixed for malformed JSON, not its wording.
  EXPECT_FALSE(garbage.error_text().empty());
  // A hostile service's answer nested 20,000 levels is refused before any value is built.
  const auto deep = wexlor::services::stt_api::parse_response(R"({"text":"a","extra":)" + std::string(20000, '[') +
                                                              std::string(20000, ']') + "}");
  ASSERT_FALSE(deep.ok());
  // The text also lacks format_type and confidence, yet the nesting is what gets reported, so the
  // depth check comes before the check for required fields.
  EXPECT_EQ(deep.error_text(), "JSON nesting is deeper than 32 levels");
  // Found by the fuzz target: 66 bytes, one level past the bound, refused by the bound for both
  // records, where one level less is refused for its type.
  const std::string nested_33 = std::string(33, '[') + std::string(33, ']');
  EXPECT_EQ(wexlor::services::stt_api::parse_response(nested_33).error_text(), "JSON nesting is deeper than 32 levels");
  EXPECT_EQ(wexlor::services::stt_api::parse_error_response(nested_33).error_text(),
            "JSON nesting is deeper than 32 levels");
  // At exactly 32 levels the bound lets the text through, and it is refused because the outermost
  // value is a list. Together with the 33-level case this pins the limit from both sides.
  EXPECT_EQ(wexlor::services::stt_api::parse_response(std::string(32, '[') + std::string(32, ']')).error_text(),
            "invalid type: sequence, expected struct SttApiResponse");
}

TEST_F(SttApiTest, AnUnreachableServiceIsANetworkError) {
  const auto result = transcribe(kMp3, "http://127.0.0.1:" + std::to_string(closed_port()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, wexlor::services::stt_api::SttApiErrorKind::Network);
  // Only the beginning is compared; the connection error's own text follows it and is left open.
  EXPECT_THAT(result.error().display_text(), ::testing::StartsWith("Network error: Failed to connect to STT API: "));
}

// A failure is a framework error made in the client: it says where it was made and its kind in
// the framework's terms, while the client's own kind and message stay as they were.
TEST_F(SttApiTest, AFailureIsAnErrorThatKeepsItsKindAndWhereItWasMade) {
  namespace stt = wexlor::services::stt_api;
  struct Case {
    const char* name;
    std::string audio;
    // Unused by the empty audio case, which is refused before a request is made.
    Reply reply;
    stt::SttApiErrorKind kind;
    framework::ErrorKind framework_kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"empty audio",
       "",
       {},
       stt::SttApiErrorKind::InvalidAudio,
       framework::ErrorKind::InvalidArgument,
       "Invalid audio data: Audio data is empty"},
      {"bad key",
       kMp3,
       {401, R"({"error":"bad key","code":"AUTH_ERROR"})"},
       stt::SttApiErrorKind::Authentication,
       framework::ErrorKind::NotAllowed,
       "Authentication failed: bad key"},
      {"rate limited",
       kMp3,
       {429, R"({"error":"slow down","code":"RATE_LIMITED"})"},
       stt::SttApiErrorKind::RateLimited,
       framework::ErrorKind::Busy,
       "Rate limited: slow down"},
      {"another code",
       kMp3,
       {400, R"({"error":"nope","code":"OTHER"})"},
       stt::SttApiErrorKind::ApiRequest,
       framework::ErrorKind::Failed,
       "API request failed: nope"},
  };
  for (const auto& c : cases) {
    answer({c.reply});
    const auto result = transcribe(c.audio);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().display_text(), c.display) << c.name;
    // Seen as a framework::Error, `kind` is the framework's general kind, a different field from
    // the client's `kind` checked above. The two must agree case by case, for example RateLimited
    // with Busy.
    const framework::Error& error = result.error();
    EXPECT_EQ(error.kind, c.framework_kind) << c.name;
    // Compares the source file but not the position in it, so edits to the client don't break the
    // test. An error created in a shared helper elsewhere would.
    EXPECT_THAT(wexlor::utils::logger::origin_text(error.location), ::testing::StartsWith("src/services/stt_api.cpp:"))
        << c.name;
  }
}

TEST_F(SttApiTest, RetriesEveryFailureOnceAfterHalfASecond) {
  LogCapture logs;
  // One reply is enough for two attempts, since the last one stays. An authentication failure is
  // retried like any other: the retry doesn't look at the kind of error.
  answer({{401, R"({"error":"bad key","code":"AUTH_ERROR"})"}});
  const auto result = transcribe_with_retry(kMp3);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().attempts, 2U);
  // The attempt count is added only to the display text; the message kept in `last` stays as the
  // client made it.
  EXPECT_EQ(result.error().display_text(), "Authentication failed: bad key (after 2 attempts)");
  // The last failure is kept whole, not only its text.
  EXPECT_EQ(result.error().last.kind, wexlor::services::stt_api::SttApiErrorKind::Authentication);
  EXPECT_EQ(result.error().last.message, "bad key");
  const auto seen = uploads();
  ASSERT_EQ(seen.size(), 2U);
  // Exact equality works because both times come from the virtual clock, which no real delay
  // disturbs.
  EXPECT_EQ(seen[1].at - seen[0].at, Clock::duration(500ms));
  EXPECT_EQ(seen[1].data, kMp3) << "the retry sends the same bytes";
  const std::string target("wexlor_app_lib::services::retry");
  EXPECT_THAT(logs.lines(), ::testing::Contains(LogCapture::line(
                                target, framework::log::Level::Info,
                                "Attempt 1 failed: Authentication failed: bad key. Retrying in 500ms...")));
  EXPECT_THAT(logs.lines(), ::testing::Contains(
                                LogCapture::line(target, framework::log::Level::Warn,
                                                 "Operation failed after 2 attempts: Authentication failed: bad key")));
}

TEST_F(SttApiTest, ASecondAttemptThatSucceedsAnswersItsValue) {
  // The first answer has status 200 but no confidence, so it shows that an unreadable success is
  // retried too, not only a refusal. The texts differ, "hi" and " hello world", so the result
  // proves which attempt it came from.
  answer({{200, R"({"text":"hi","format_type":"dictation"})"}, {200, kGood}});
  const auto result = transcribe_with_retry(kMp3);
  ASSERT_TRUE(result.ok()) << result.error().display_text();
  EXPECT_EQ(result->text, " hello world");
  EXPECT_EQ(uploads().size(), 2U);
}

// A peer that answers with far more than a transcript: the client reads at most 4 MiB of it (the
// issue's 300 MB answer cost 3.3 GB of memory and 944 MB of log), no error text holds more than a
// short marked excerpt of it, and the whole failed dictation (two attempts) writes under 4 KiB of
// log however large the answer was.
TEST_F(SttApiTest, AHugeAnswerIsReadOnlyUpToItsLimitAndQuotedAsAnExcerpt) {
  // 4 * 1024 * 1024 is 4194304, the number the expected messages spell out; a change to the
  // client's limit has to be made in both places.
  constexpr std::size_t kAnswerLimit = 4 * 1024 * 1024;
  constexpr std::size_t kErrorTextBound = 1024;
  constexpr std::size_t kLogBound = 4 * 1024;
  struct Case {
    const char* name;
    std::string head;      // status and headers
    // Counts only the repeated bytes; `before` and `after` come on top of it. 300u << 20 is
    // 314572800 bytes, far past the limit.
    std::size_t length;    // body bytes the peer tries to send
    const char* starts;    // the display text's beginning
    const char* contains;  // and a piece of it further on
    std::string before;    // body bytes before and after the repeated ones
    std::string after;
  };
  // A refusal in the service's own form whose `error` is 4,000,000 bytes: such a dictation once
  // wrote 11,986,984 bytes of log and sent the whole text to every window as the state's error.
  const std::string refusal_before = R"({"error":")";
  const std::string refusal_after = R"(","code":"RATE_LIMITED"})";
  // With 10 bytes before and 24 after, the body is 4000034 bytes, just under the 4194304 limit. It
  // is therefore read whole and parsed as a proper refusal, and the cut has to happen on the error
  // text itself.
  const std::size_t refusal_text = 4'000'000;
  // The first two bodies exceed the limit and fail while being read, one without a Content-Length
  // and one announcing 3 GiB. The other three fit, so their errors must quote an excerpt. The
  // number in "[cut, N bytes]" is the full size of the quoted text: the whole body in the third
  // and fourth case, but only the 4000000 bytes of `error` in the last.
  const Case cases[] = {
      {"endless answer without a length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 300u << 20,
       "API request failed: Failed to read response: response body larger than 4194304 bytes", "", "", ""},
      {"announced length past the limit",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3221225472\r\n", 300u << 20,
       "API request failed: Failed to read response: response body larger than 4194304 bytes", "", "", ""},
      {"a large answer that is no JSON", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n", 1u << 20,
       "API request failed: Failed to parse response: ", "<<<<<<<<... [cut, 1048576 bytes]", "", ""},
      {"a large refusal", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 2097152\r\n", 2u << 20,
       "API request failed: HTTP 502 Bad Gateway: <<<<", "<<<... [cut, 2097152 bytes] (after 2 attempts)", "", ""},
      {"a refusal whose error text is 4 MB",
       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(refusal_before.size() + refusal_text + refusal_after.size()) + "\r\n",
       refusal_text, "Rate limited: <<<<", "<<<... [cut, 4000000 bytes] (after 2 attempts)", refusal_before,
       refusal_after},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wexlor::testing::RawPeer peer([&c](wexlor::testing::RawPeer::Connection& connection) {
      const std::string head = c.head + "\r\n";
      // A client that stops reading closes the connection and makes a write fail, which is
      // expected for the oversized answers; the peer then simply gives up on that connection.
      if (!connection.write(head) || !connection.write(c.before)) return;
      // The closing part is sent only after the filler went out completely, so a refusal is either
      // whole JSON or visibly broken off.
      if (connection.write_repeated("<", c.length)) connection.write(c.after);
    });
    LogCapture logs;
    const auto result = transcribe_with_retry(kMp3, peer.base_url());
    ASSERT_FALSE(result.ok());
    const std::string text = result.error().display_text();
    EXPECT_THAT(text, ::testing::StartsWith(c.starts));
    EXPECT_THAT(text, HasSubstr(c.contains));
    // Measured on the final text, with the retry's attempt suffix included.
    EXPECT_LT(text.size(), kErrorTextBound);
    // Two attempts, each stopped at the limit (the peer's count includes what the kernel buffered).
    EXPECT_LE(peer.bytes_written(), 2 * (kAnswerLimit + wexlor::testing::RawPeer::kKernelSlackBytes));
    // Adds up the lines of both attempts and of the retry's own records, so the bound holds for
    // the whole dictation and not for a single line.
    std::size_t logged = 0;
    for (const auto& line : logs.lines()) logged += line.size();
    EXPECT_LT(logged, kLogBound);
  }
}

TEST_F(SttApiTest, AnUnreachableServiceFailsTwiceWithTheConnectionText) {
  const auto result = transcribe_with_retry(kMp3, "http://127.0.0.1:" + std::to_string(closed_port()));
  ASSERT_FALSE(result.ok());
  const auto text = result.error().display_text();
  EXPECT_THAT(text, ::testing::StartsWith("Network error: Failed to connect to STT API: "));
  EXPECT_THAT(text, ::testing::EndsWith(" (after 2 attempts)"));
  // The kind survives the retry wrapper, so a caller can still tell a network failure from a
  // refusal without reading the text.
  EXPECT_EQ(result.error().last.kind, wexlor::services::stt_api::SttApiErrorKind::Network);
}

// The unit is the largest one in which the value is at least 1, and trailing zeros are dropped:
// 1200 ms becomes 1.2s, while 850250 microseconds stay below a second and become 850.25ms.
TEST(FormatDuration, WritesTheUnitAndOnlyTheDigitsNeeded) {
  using wexlor::utils::format_duration;
  EXPECT_EQ(format_duration(500ms), "500ms");
  EXPECT_EQ(format_duration(1s), "1s");
  EXPECT_EQ(format_duration(1200ms), "1.2s");
  EXPECT_EQ(format_duration(2500ms), "2.5s");
  EXPECT_EQ(format_duration(std::chrono::microseconds(850250)), "850.25ms");
  // The unit is written with the micro sign U+00B5, not the similar-looking Greek letter mu,
  // U+03BC, so a search in the log has to use the same character.
  EXPECT_EQ(format_duration(std::chrono::microseconds(40)), "40\u00b5s");
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(7)), "7ns");
}

}  // namespace stt_api_test
