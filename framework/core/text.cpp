/*
 * Turns arbitrary bytes into valid UTF-8, and error numbers into text.
 */
#include "framework/text.hpp"

#include <system_error>

namespace framework {

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t length = 0;
    // These bounds apply to the second byte only. Narrowing them shuts out overlong forms (E0 80
    // 80), surrogates (ED A0 80) and values above U+10FFFF (F4 90 80 80).
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (c < 0x80) {
      length = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    if (length == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    std::size_t good = 1;
    for (; good < length && i + good < n; ++good) {
      const unsigned char next = s[i + good];
      const unsigned char min = good == 1 ? lo : 0x80;
      const unsigned char max = good == 1 ? hi : 0xbf;
      if (next < min || next > max) break;
    }
    if (good == length) {
      out.append(text.substr(i, length));
    } else {
      out += "\xef\xbf\xbd";
    }
    // Only the well-formed prefix is skipped, so the offending byte is examined afresh: E2 82 41
    // gives one replacement mark, then "A".
    i += good;
  }
  return out;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace framework
