#pragma once
// Number formats shared by log lines.

#include <array>
#include <charconv>
#include <string>

namespace wexlor::utils {

// The shortest text that reads back as the same number, without an exponent: 660 for 660.0.
inline std::string plain_number(double value) {
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer.data(), end);
}

}  // namespace wexlor::utils
