#pragma once
// Number and text formats shared by log lines.

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace wexlor::utils {

// The shortest text that reads back as the same number, without an exponent: 660 for 660.0.
inline std::string plain_number(double value) {
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer.data(), end);
}

// A duration with its unit, in the largest unit that keeps a whole part, with as many decimals as
// the value needs: "2.5s", "1s", "850ms", "12.345ms", "40µs", "7ns".
inline std::string format_duration(std::chrono::nanoseconds duration) {
  const auto total = duration.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(duration.count());
  struct Unit {
    std::uint64_t nanos;
    int decimals;
    const char* suffix;
  };
  static constexpr std::array<Unit, 3> kUnits{{{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}}};
  for (const auto& unit : kUnits) {
    if (total < unit.nanos) continue;
    std::string text = std::to_string(total / unit.nanos);
    std::string fraction = std::to_string(total % unit.nanos);
    fraction.insert(0, static_cast<std::size_t>(unit.decimals) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + unit.suffix;
  }
  return std::to_string(total) + "ns";
}

// An instant in RFC 3339 form, in UTC with microseconds: "2026-12-16T08:09:10.250000+00:00".
inline std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  const auto seconds = static_cast<std::time_t>(micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0));
  const auto fraction = static_cast<int>(((micros % 1'000'000) + 1'000'000) % 1'000'000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::array<char, 48> buffer{};
  const auto written =
      std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%06d+00:00", parts.tm_year + 1900,
                    parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
  return std::string(buffer.data(), written > 0 ? static_cast<std::size_t>(written) : 0);
}

// A text in double quotes, kept on one line and unambiguous: `"` and `\` escaped, \n \r \t as
// such, other control characters as \u{hex}.
inline std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          std::array<char, 8> escaped{};
          std::snprintf(escaped.data(), escaped.size(), "\\u{%x}",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped.data();
        } else {
          out += c;
        }
    }
  }
  return out + '"';
}

// An optional text as log lines show it: a present one quoted, an absent one as the bare word
// null, so a reader tells an absent text from an empty one or from the text "null".
inline std::string debug_form(const std::optional<std::string>& text) { return text ? quoted_text(*text) : "null"; }

}  // namespace wexlor::utils
