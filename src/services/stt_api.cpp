/*
 * Sends recorded audio to a speech-to-text service as a multipart form and turns the answer into a
 * typed response or a typed error. transcribe drives the path: it detects the format from the
 * leading bytes, posts the form, then hands the body to one of two parsers according to the
 * status. The parsers share small field readers that return the first problem as an error value,
 * and transcribe wraps that or falls back to the HTTP status. Error kinds decide both the display
 * prefix and the framework's more general kind, so a new kind needs an entry in both switches.
 */
#include "services/stt_api.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/json_reader.hpp"

#include "config/deployment.hpp"
#include "utils/format.hpp"
#include "utils/log.hpp"

namespace wexlor::services::stt_api {

namespace {

using framework::Result;
using nlohmann::json;

std::string_view prefix(SttApiErrorKind kind) {
  switch (kind) {
    case SttApiErrorKind::ApiRequest:
      return "API request failed: ";
    case SttApiErrorKind::InvalidAudio:
      return "Invalid audio data: ";
    case SttApiErrorKind::Network:
      return "Network error: ";
    case SttApiErrorKind::Authentication:
      return "Authentication failed: ";
    case SttApiErrorKind::RateLimited:
      return "Rate limited: ";
    case SttApiErrorKind::Configuration:
      return "Configuration error: ";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new kind has no prefix.
  return "API request failed: ";
}

// The framework's word for each kind, for code that handles any framework::Error.
framework::ErrorKind framework_kind(SttApiErrorKind kind) {
  switch (kind) {
    case SttApiErrorKind::InvalidAudio:
      return framework::ErrorKind::InvalidArgument;
    case SttApiErrorKind::Authentication:
      return framework::ErrorKind::NotAllowed;
    case SttApiErrorKind::RateLimited:
      return framework::ErrorKind::Busy;
    // These three have no closer framework kind and leave the switch for Failed; the finer
    // distinction stays in SttApiError::kind.
    case SttApiErrorKind::ApiRequest:
    case SttApiErrorKind::Network:
    case SttApiErrorKind::Configuration:
      break;
  }
  return framework::ErrorKind::Failed;
}

// The error made where this is called.
SttApiError fail(SttApiErrorKind kind, std::string message,
                 std::source_location where = std::source_location::current()) {
  return SttApiError(kind, std::move(message), where);
}

// How the reader names a JSON value that stands where another was expected.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      // dump() puts the string in quotes and escapes control characters; the excerpt is taken
      // after that, because the text comes from the service.
      return "string " + framework::http_body_excerpt(value.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Reads the body as one object of the named record; the error says what stood there instead.
Result<json> read_object(std::string_view body, std::string_view record) {
  // An answer is one flat record; the bounds only stop a hostile one.
  auto read = framework::read_json(body, framework::JsonBounds{32, 4 * 1024 * 1024});
  // A parse error may quote the body, so its text goes through the excerpt as well.
  if (!read) return framework::err(framework::http_body_excerpt(read.error_text()));
  json value = std::move(*read);
  // Valid JSON is not enough: the body [] ends here as "invalid type: sequence, expected struct
  // SttApiResponse". The field readers call find and compare with end(), so they rely on getting
  // an object.
  if (!value.is_object()) {
    return framework::err("invalid type: " + describe(value) + ", expected struct " + std::string(record));
  }
  return value;
}

framework::Error missing(std::string_view field, std::string_view record) {
  return framework::err("missing field `" + std::string(field) + "` in struct " + std::string(record));
}

// For {"text": 5} this gives "invalid type: integer `5`, expected a string for field `text` in
// struct SttApiResponse".
framework::Error wrong_type(const json& value, std::string_view expected, std::string_view field,
                            std::string_view record) {
  return framework::err("invalid type: " + describe(value) + ", expected " + std::string(expected) + " for field `" +
                        std::string(field) + "` in struct " + std::string(record));
}

// A required string field.
Result<std::string> string_field(const json& object, std::string_view field, std::string_view record) {
  auto it = object.find(field);
  // Absent and null fail differently here: a missing key is "missing field", while a null is
  // present and fails as a wrong type.
  if (it == object.end()) return missing(field, record);
  if (!it->is_string()) return wrong_type(*it, "a string", field, record);
  return it->get<std::string>();
}

// An optional field: absent or null is none.
Result<std::optional<std::string>> optional_string(const json& object, std::string_view field,
                                                   std::string_view record) {
  auto it = object.find(field);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return wrong_type(*it, "a string", field, record);
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<double>> optional_number(const json& object, std::string_view field, std::string_view record) {
  auto it = object.find(field);
  if (it == object.end() || it->is_null()) return std::optional<double>{};
  // Integers pass too, so a duration of 3 is read as 3.0; a number inside a string is refused.
  if (!it->is_number()) return wrong_type(*it, "f64", field, record);
  return std::optional<double>(it->get<double>());
}

constexpr std::string_view kResponse = "SttApiResponse";
constexpr std::string_view kErrorResponse = "SttApiErrorResponse";

}  // namespace

// The base class gets the mapped general kind and the text without a prefix; the exact kind is
// kept beside it for display_text and for callers that tell the cases apart.
SttApiError::SttApiError(SttApiErrorKind error_kind, std::string text, std::source_location where)
    : framework::Error(framework_kind(error_kind), std::move(text), where), kind(error_kind) {}

// The prefix is added on each call and never stored, so message stays bare: "Audio data is empty"
// of kind InvalidAudio displays as "Invalid audio data: Audio data is empty".
std::string SttApiError::display_text() const { return std::string(prefix(kind)) + message; }

std::optional<AudioFormat> detect_audio_format(std::string_view audio) {
  // Guards the reads of bytes 0 and 1 below. Three bytes suffice even for the four-letter RIFF
  // test, since substr stops at the end and the shorter text just compares unequal.
  if (audio.size() < 3) return std::nullopt;
  // Plain char may be signed, in which case 0xFF would read as -1 and never equal 0xFF.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(audio[i]); };
  if (audio.substr(0, 3) == "ID3") return AudioFormat{"audio.mp3", "audio/mpeg"};
  // An MP3 without an ID3 tag starts with a frame sync of eleven set bits: all of byte 0 and the
  // top three of byte 1. FF FB matches because FB & E0 is E0; FF C0 does not, as C0 & E0 is C0.
  if (byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0) return AudioFormat{"audio.mp3", "audio/mpeg"};
  if (audio.substr(0, 4) == "RIFF") return AudioFormat{"audio.wav", "audio/wav"};
  return std::nullopt;
}

// Fields are checked in a fixed order and the first bad one ends the parse, so a caller gets a
// complete response or one error. Unknown keys are ignored.
Result<SttApiResponse> parse_response(std::string_view body) {
  auto object = read_object(body, kResponse);
  if (!object) return object.error();
  SttApiResponse response;
  auto text = string_field(*object, "text", kResponse);
  if (!text) return text.error();
  response.text = std::move(*text);
  auto format_type = string_field(*object, "format_type", kResponse);
  if (!format_type) return format_type.error();
  response.format_type = std::move(*format_type);
  // Required, unlike the other number: null is refused as a wrong type instead of being read as
  // none. The value's range is not checked.
  auto confidence = object->find("confidence");
  if (confidence == object->end()) return missing("confidence", kResponse);
  if (!confidence->is_number()) return wrong_type(*confidence, "f64", "confidence", kResponse);
  response.confidence = confidence->get<double>();
  auto duration = optional_number(*object, "duration_seconds", kResponse);
  if (!duration) return duration.error();
  response.duration_seconds = *duration;
  auto language = optional_string(*object, "language", kResponse);
  if (!language) return language.error();
  response.language = std::move(*language);
  auto raw_text = optional_string(*object, "raw_text", kResponse);
  if (!raw_text) return raw_text.error();
  response.raw_text = std::move(*raw_text);
  return response;
}

// Both fields are required. A body with only one of them fails, and transcribe then reports the
// HTTP status instead.
Result<SttApiErrorResponse> parse_error_response(std::string_view body) {
  auto object = read_object(body, kErrorResponse);
  if (!object) return object.error();
  auto error = string_field(*object, "error", kErrorResponse);
  if (!error) return error.error();
  auto code = string_field(*object, "code", kErrorResponse);
  if (!code) return code.error();
  return SttApiErrorResponse{std::move(*error), std::move(*code)};
}

// The match is exact and case-sensitive. A code not listed becomes ApiRequest, so new codes from
// the service still give a usable error.
SttApiErrorKind kind_for_code(std::string_view code) {
  if (code == "INVALID_AUDIO" || code == "INVALID_INPUT") return SttApiErrorKind::InvalidAudio;
  if (code == "AUTH_ERROR") return SttApiErrorKind::Authentication;
  if (code == "RATE_LIMITED") return SttApiErrorKind::RateLimited;
  if (code == "CONFIG_ERROR") return SttApiErrorKind::Configuration;
  return SttApiErrorKind::ApiRequest;
}

// A base URL held in the app's state wins over the deployment setting.
std::string base_url_for(framework::App& app) {
  if (auto own = app.try_state<SttBaseUrl>()) return own->value;
  return std::string(config::kSttBaseUrl);
}

framework::HttpClientOptions client_options() {
  using namespace std::chrono_literals;
  framework::HttpClientOptions options;
  // A connection that cannot be made gives up after 5 s instead of using up the 60 s limit below.
  options.connect_timeout = 5s;
  options.timeout = 60s;
  options.tcp_keepalive = 30s;
  options.max_idle_per_host = 4;
  options.tcp_nodelay = true;
  return options;
}

SttApiClient SttApiClient::from_env_optimized() { return from_env_optimized(std::string(config::kSttBaseUrl)); }

SttApiClient SttApiClient::from_env_optimized(std::string base_url) {
  auto built = framework::HttpClient::create(client_options());
  // If a client with these options cannot be built, the default one is used, so creation reports
  // no error but the limits above are then not applied.
  auto client = built ? std::move(built).value() : framework::HttpClient::create_default();
  return SttApiClient(std::move(base_url), std::move(client));
}

// The coroutine owns audio but reaches base_url_ and client_ through this, so the client object
// must stay alive while the task runs. Bad audio is refused before any network traffic.
framework::Task<Result<SttApiResponse, SttApiError>> SttApiClient::transcribe(std::string audio) const {
  if (audio.empty()) co_return fail(SttApiErrorKind::InvalidAudio, "Audio data is empty");
  const auto format = detect_audio_format(audio);
  if (!format) co_return fail(SttApiErrorKind::InvalidAudio, "Invalid audio format: expected MP3 or WAV");

  // Whole kilobytes, rounded down: 1536 bytes log as 1KB and anything under 1024 as 0KB.
  log_info(kTarget, "Sending " + std::to_string(audio.size() / 1024) + "KB audio to STT API at " + base_url_);

  // audio is moved away here, so detecting the format and logging the size have to come first.
  auto part = framework::HttpFormPart::file("audio", std::move(audio), std::string(format->file_name),
                                            std::string(format->content_type));
  if (!part) co_return fail(SttApiErrorKind::ApiRequest, "Failed to create audio part: " + part.error_text());
  std::vector<framework::HttpFormPart> parts;
  parts.push_back(std::move(part).value());

  // The path is simply appended, so a base URL ending in a slash would give a double slash.
  auto request = framework::HttpRequest::post(base_url_ + "/api/transcribe");
  request.form(std::move(parts)).limit_body(kMaxAnswerBytes);
  auto sent = co_await client_->send(std::move(request));
  if (!sent) {
    const auto& error = sent.error();
    // Failing to connect and running out of time both count as Network; other send failures keep
    // their own message under ApiRequest.
    if (error.http_kind == framework::HttpErrorKind::Connect || error.http_kind == framework::HttpErrorKind::Timeout) {
      co_return fail(SttApiErrorKind::Network, "Failed to connect to STT API: " + error.message);
    }
    co_return fail(SttApiErrorKind::ApiRequest, error.message);
  }
  const auto& response = *sent;
  // Checked before the status, so a partly read body is never parsed, whether it belongs to a
  // success or a refusal.
  if (response.body_error) {
    // An answer past the limit came whole over a working connection: the service is at fault.
    const auto kind = response.body_error->http_kind == framework::HttpErrorKind::TooLarge ? SttApiErrorKind::ApiRequest
                                                                                           : SttApiErrorKind::Network;
    co_return fail(kind, "Failed to read response: " + response.body_error->message);
  }

  if (response.status >= 200 && response.status <= 299) {
    auto parsed = parse_response(response.body);
    if (!parsed) {
      co_return fail(SttApiErrorKind::ApiRequest, "Failed to parse response: " + parsed.error_text() + " - " +
                                                      framework::http_body_excerpt(response.body));
    }
    // Logs the length of the transcript, not its words. size() counts bytes, so one accented
    // letter in UTF-8 can count as two.
    log_info(kTarget, "STT API response: " + std::to_string(parsed->text.size()) +
                          " chars, format: " + framework::http_body_excerpt(parsed->format_type) +
                          ", confidence: " + utils::plain_number(parsed->confidence));
    co_return std::move(parsed).value();
  }

  // Every status outside 200 to 299 gets here. When the body parses, its code alone picks the
  // kind: a 500 carrying RATE_LIMITED is RateLimited, while a 429 with an unreadable body is
  // ApiRequest with the status in its text.
  auto refusal = parse_error_response(response.body);
  if (!refusal) {
    co_return fail(SttApiErrorKind::ApiRequest, "HTTP " + framework::http_status_text(response.status) + ": " +
                                                    framework::http_body_excerpt(response.body));
  }
  // The service's own words reach the state, the log and every window: an excerpt of them.
  co_return fail(kind_for_code(refusal->code), framework::http_body_excerpt(refusal->error));
}

}  // namespace wexlor::services::stt_api
