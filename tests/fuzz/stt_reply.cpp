// The speech-to-text service's reply readers. Properties: a body the answer reader accepts is one
// JSON object whose `text` and `format_type` are strings and whose `confidence` is a number, and
// the record it gives holds exactly those values; writing that record out again and reading it
// back gives the same record. A JSON value it refuses is refused with a text that names the
// record, or, when it is nested deeper than the readers' bound of 32 levels, with the bound's own
// text. The refusal reader accepts exactly the objects with string `error` and `code`.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/stt_api.hpp"

namespace stt = wexlor::services::stt_api;
using nlohmann::json;

namespace {

bool same(const stt::SttApiResponse& a, const stt::SttApiResponse& b) {
  return a.text == b.text && a.format_type == b.format_type && a.confidence == b.confidence &&
         a.duration_seconds == b.duration_seconds && a.language == b.language && a.raw_text == b.raw_text;
}

json written(const stt::SttApiResponse& r) {
  json out = {{"text", r.text}, {"format_type", r.format_type}, {"confidence", r.confidence}};
  out["duration_seconds"] = r.duration_seconds ? json(*r.duration_seconds) : json(nullptr);
  if (r.language) out["language"] = *r.language;
  if (r.raw_text) out["raw_text"] = *r.raw_text;
  return out;
}

bool holds_string(const json& object, const char* key, const std::string& expected) {
  return object.contains(key) && object.at(key).is_string() && object.at(key).get<std::string>() == expected;
}

bool names(const std::string& text, std::string_view record) {
  return text.find("struct " + std::string(record)) != std::string::npos;
}

// Levels of arrays and objects: 0 for a scalar, 1 for a flat object.
std::size_t depth(const json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& element : value) deepest = std::max(deepest, depth(element));
  return deepest + 1;
}

constexpr std::size_t kReaderDepth = 32;
constexpr std::string_view kTooDeep = "JSON nesting is deeper than 32 levels";

// The refusal of a value the reader could read: the bound's text, or one that names the record.
bool refused_rightly(const std::string& text, const json& value, std::string_view record) {
  if (depth(value) > kReaderDepth) return text == kTooDeep;
  return names(text, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const json value = json::parse(body, nullptr, /*allow_exceptions=*/false);
  const bool object = !value.is_discarded() && value.is_object();

  auto answer = stt::parse_response(body);
  if (answer) {
    if (!object) std::abort();
    if (!holds_string(value, "text", answer->text) || !holds_string(value, "format_type", answer->format_type)) {
      std::abort();
    }
    if (!value.contains("confidence") || !value.at("confidence").is_number() ||
        value.at("confidence").get<double>() != answer->confidence) {
      std::abort();
    }
    auto again = stt::parse_response(written(*answer).dump());
    if (!again || !same(*again, *answer)) std::abort();
  } else if (!value.is_discarded() && !refused_rightly(answer.error_text(), value, "SttApiResponse")) {
    std::abort();
  }

  auto refusal = stt::parse_error_response(body);
  const bool shaped = object && value.contains("error") && value.at("error").is_string() && value.contains("code") &&
                      value.at("code").is_string();
  if (refusal.ok() != shaped) std::abort();
  if (refusal && (!holds_string(value, "error", refusal->error) || !holds_string(value, "code", refusal->code))) {
    std::abort();
  }
  if (!refusal && !value.is_discarded() && !refused_rightly(refusal.error_text(), value, "SttApiErrorResponse")) {
    std::abort();
  }
  return 0;
}
