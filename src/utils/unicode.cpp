#include "utils/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

namespace wexlor::utils::unicode {

namespace {

enum class Scan { Valid, Incomplete, Invalid };

struct Step {
  Scan scan = Scan::Invalid;
  std::size_t length = 1;  // Valid: the sequence; Invalid: bytes to drop; Incomplete: bytes present
  char32_t value = 0;
};

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Reads one sequence at the start of bytes. Overlong forms, surrogates and values past U+10FFFF
// are invalid; an invalid sequence drops its lead and the continuation bytes that were still
// acceptable, and reading resumes at the byte that broke it.
Step scan(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {Scan::Valid, 1, lead};
  std::size_t need = 0;
  char32_t value = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {Scan::Invalid, 1, 0};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= bytes.size()) return {Scan::Incomplete, i, 0};
    const auto b = static_cast<unsigned char>(bytes[i]);
    const bool ok = i == 1 ? (b >= low && b <= high) : is_continuation(b);
    if (!ok) return {Scan::Invalid, i, 0};
    value = (value << 6) | (b & 0x3F);
  }
  return {Scan::Valid, need, value};
}

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_uppercase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return true;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

std::vector<Char> chars(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const Step step = scan(text.substr(at));
    if (step.scan == Scan::Valid) {
      out.push_back({step.value, at, step.length});
      at += step.length;
    } else {
      // A cut-off or broken sequence reads as one replacement character.
      out.push_back({0xFFFD, at, step.length});
      at += step.length;
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) { return chars(text).size(); }

namespace {

// The character that starts at `at`, read the way chars() reads it.
Char char_at(std::string_view text, std::size_t at) {
  const Step step = scan(text.substr(at));
  return {step.scan == Scan::Valid ? step.value : char32_t{0xFFFD}, at, step.length};
}

// The start of the character that ends at `end` (end > 0): up to three continuation bytes back,
// when they belong to one valid sequence; otherwise the last byte alone.
Char char_before(std::string_view text, std::size_t end) {
  for (std::size_t back = 2; back <= 4 && back <= end; ++back) {
    const auto lead = static_cast<unsigned char>(text[end - back]);
    if (is_continuation(lead)) continue;
    const Step step = scan(text.substr(end - back, back));
    if (step.scan == Scan::Valid && step.length == back) return {step.value, end - back, back};
    break;
  }
  return char_at(text.substr(0, end), end - 1);
}

}  // namespace

// Both trims read only the characters at the ends, so a long line costs nothing extra.
std::string_view trim_leading_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const Char c = char_at(text, at);
    if (!is_white_space(c.value)) break;
    at += c.length;
  }
  return text.substr(at);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_leading_white_space(text);
  std::size_t end = text.size();
  while (end > 0) {
    const Char c = char_before(text, end);
    if (!is_white_space(c.value)) break;
    end = c.offset;
  }
  return text.substr(0, end);
}

std::string to_lower(std::string_view text) {
  std::string lowered;
  icu::StringByteSink<std::string> sink(&lowered, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) return std::string(text);
  return lowered;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = 0;
  for (const Char& c : chars(text)) {
    if (c.offset + c.length > max_bytes) break;
    end = c.offset + c.length;
  }
  return text.substr(0, end);
}

void Utf8StreamDecoder::feed(std::string_view piece, std::string& out) {
  std::string joined;
  std::string_view bytes = piece;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(piece);
    bytes = joined;
  }
  pending_.clear();
  std::size_t at = 0;
  std::size_t run = 0;  // start of the valid run not yet copied
  while (at < bytes.size()) {
    const Step step = scan(bytes.substr(at));
    if (step.scan == Scan::Valid) {
      at += step.length;
      continue;
    }
    out.append(bytes.substr(run, at - run));
    if (step.scan == Scan::Incomplete) {
      pending_.assign(bytes.substr(at));
      return;
    }
    at += step.length;
    run = at;
  }
  out.append(bytes.substr(run, at - run));
}

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) continue;
    // U+0080-U+009F are the two bytes C2 80 .. C2 9F; a lone byte of that range is not one.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

}  // namespace wexlor::utils::unicode
