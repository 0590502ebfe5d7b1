#pragma once
// Character-level text helpers for UTF-8 text: white space by the Unicode White_Space property,
// full lower-casing, cutting at whole characters, and a decoder that takes UTF-8 in pieces as a
// network delivers it.
//
// Thread affinity: any thread; Utf8StreamDecoder is owned by one reader.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wexlor::utils::unicode {

// Every character with the Unicode White_Space property (space, tab, line feed, carriage return,
// no-break space, the ideographic space, ...).
bool is_white_space(char32_t c);
// An ASCII capital or any character with the Unicode Uppercase property.
bool is_uppercase(char32_t c);
// The 32 printable ASCII characters that are neither letters, digits nor the space.
bool is_ascii_punctuation(char32_t c);

// One character of a UTF-8 text: its scalar value and where its bytes are. A byte that starts no
// valid sequence counts as one character of its own (U+FFFD), so nothing is skipped silently.
struct Char {
  char32_t value = 0;
  std::size_t offset = 0;  // in bytes
  std::size_t length = 0;  // in bytes
};
std::vector<Char> chars(std::string_view text);
// The one character that starts at offset (which must be below text.size()), read by the same
// rule as chars(): for walking a long text without building the list of all its characters.
Char char_at(std::string_view text, std::size_t offset);
std::size_t char_count(std::string_view text);

std::string_view trim_white_space(std::string_view text);
std::string_view trim_leading_white_space(std::string_view text);
// Full Unicode lower-casing without a language's special rules (root locale). Ill-formed UTF-8 is
// copied through unchanged.
std::string to_lower(std::string_view text);
// At most max_bytes bytes of text, shortened to the last whole character.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// The text without its C0 and C1 control characters (U+0000-U+001F, U+007F, U+0080-U+009F),
// except tab and line feed, which are kept. Everything after a removed character is kept too.
// For peer-controlled text bound for the clipboard, a notification or a log line.
std::string strip_control_chars(std::string_view text);

// Decodes UTF-8 that arrives in pieces. A sequence cut off at the end of one piece is kept until
// the next piece completes it; only bytes that are invalid in the joined stream are dropped.
class Utf8StreamDecoder {
 public:
  // Appends the valid text of pending bytes + piece to out.
  void feed(std::string_view piece, std::string& out);
  // Bytes of an incomplete sequence waiting for the next piece.
  std::size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace wexlor::utils::unicode
