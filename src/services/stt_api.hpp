#pragma once
// The speech-to-text service's client: one multipart upload of the recording to
// "<base>/api/transcribe", answered by one JSON document.
//
// Thread affinity: a client belongs to the one transcription task that built it; transcribe()
// runs on the application's runtime and awaits the HTTP client's network thread. Aborting the
// awaiting task cancels the upload at once. The free functions are pure and may run anywhere.
//
// Failure texts: every failure is an SttApiError whose display text is its variant's prefix
// followed by the message, for example "Network error: Failed to connect to STT API: ...". A
// refusal's message is the service's `error` text as framework::http_body_excerpt gives it (at
// most kBodyExcerptBytes, control characters as spaces, marked when cut), like every other text
// of the service that an error or a log line quotes.

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/http.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"

namespace wexlor::services::stt_api {

inline constexpr std::string_view kTarget = "wexlor_app_lib::services::stt_api";

// The successful answer; keys not listed are ignored.
struct SttApiResponse {
  std::string text;
  std::string format_type;
  double confidence = 0;
  std::optional<double> duration_seconds;
  std::optional<std::string> language;
  std::optional<std::string> raw_text;
};

// A refusal in the service's own form.
struct SttApiErrorResponse {
  std::string error;
  std::string code;
};

enum class SttApiErrorKind { ApiRequest = 0, InvalidAudio, Network, Authentication, RateLimited, Configuration };

// An error of the client, made where the failure was found (its location). `message` is the
// variant's message without its prefix; callers branch on `kind`, which stands in for the base's
// framework kind (still reachable through framework::Error, where it says the same in the
// framework's terms: an invalid argument, not allowed, busy or failed).
struct SttApiError : framework::Error {
  SttApiErrorKind kind = SttApiErrorKind::ApiRequest;

  SttApiError() = default;
  SttApiError(SttApiErrorKind error_kind, std::string text,
              std::source_location where = std::source_location::current());

  // "API request failed: ", "Invalid audio data: ", "Network error: ", "Authentication failed: ",
  // "Rate limited: " or "Configuration error: ", then the message.
  std::string display_text() const;
};

// The file name and content type the upload announces for the audio.
struct AudioFormat {
  std::string_view file_name;
  std::string_view content_type;
};

// Tells MP3 (an ID3v2 tag, or an MPEG frame sync) from WAV (RIFF) by the first bytes; none for
// anything else and for audio shorter than 3 bytes.
std::optional<AudioFormat> detect_audio_format(std::string_view audio);

// The JSON reader for the two records. Its error descriptions name the record, as in
// "missing field `confidence` in struct SttApiResponse".
framework::Result<SttApiResponse> parse_response(std::string_view body);
framework::Result<SttApiErrorResponse> parse_error_response(std::string_view body);

// The variant of a refusal's code (compared exactly); ApiRequest for an unknown code.
SttApiErrorKind kind_for_code(std::string_view code);

// The service's address for this application: the build's deployment setting, unless the
// application holds an SttBaseUrl of its own (the integration suites point it at a loopback
// server that way).
struct SttBaseUrl {
  std::string value;
};
std::string base_url_for(framework::App& app);

// The settings of the client's own connection pool.
framework::HttpClientOptions client_options();

// The most the client reads of an answer. The longest recording the size guard lets through
// (500 MiB of 16-bit samples, over four hours at 16 kHz) is a few hundred KB of text, and the
// answer carries it twice (`text`, `raw_text`); 4 MiB leaves room for escaped non-ASCII text. A
// longer answer fails the attempt (ApiRequest: the connection was fine) without being read further.
inline constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

class SttApiClient {
 public:
  // A client with client_options() (the transport's defaults when those cannot be applied), for
  // the build's base address or the one given. Never fails.
  static SttApiClient from_env_optimized();
  static SttApiClient from_env_optimized(std::string base_url);

  // A client on the HTTP client given, which brings its own settings (client_options() with a
  // trusted authority of its own, say).
  SttApiClient(std::string base_url, std::shared_ptr<framework::HttpClient> client)
      : base_url_(std::move(base_url)), client_(std::move(client)) {}

  const std::string& base_url() const { return base_url_; }

  // Uploads the audio and reads the answer. Keep the client alive until the task ends.
  framework::Task<framework::Result<SttApiResponse, SttApiError>> transcribe(std::string audio) const;

 private:
  std::string base_url_;
  std::shared_ptr<framework::HttpClient> client_;
};

}  // namespace wexlor::services::stt_api
