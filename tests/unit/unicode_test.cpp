// Character-level helpers: the streaming UTF-8 decoder, white space, truncation at whole characters.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/unicode.hpp"

namespace unicode_test {

namespace unicode = wexlor::utils::unicode;

std::string decode_pieces(const std::vector<std::string>& pieces) {
  unicode::Utf8StreamDecoder decoder;
  std::string out;
  for (const auto& piece : pieces) decoder.feed(piece, out);
  return out;
}

TEST(Utf8StreamDecoder, KeepsCharactersSplitAcrossPiecesAndDropsOnlyInvalidBytes) {
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  const Case cases[] = {
      {"whole", {"a" + euro + "b"}, "a" + euro + "b"},
      {"three-byte split 1+2",
       {"a\xE2",
        "\x82\xAC"
        "b"},
       "a" + euro + "b"},
      {"three-byte split 2+1",
       {"a\xE2\x82",
        "\xAC"
        "b"},
       "a" + euro + "b"},
      {"four-byte over three pieces", {"x\xF0", "\x9F", "\x98\x80y"}, "x" + smile + "y"},
      {"stray continuation byte",
       {"a\x80"
        "b"},
       "ab"},
      {"lead byte without continuation", {"a\xE2", "b"}, "ab"},
      {"overlong form",
       {"\xC0\xAF"
        "ok"},
       "ok"},
      {"surrogate",
       {"\xED\xA0\x80"
        "ok"},
       "ok"},
      {"beyond U+10FFFF",
       {"\xF4\x90\x80\x80"
        "ok"},
       "ok"},
      {"invalid byte then a split character",
       {"\xFF"
        "a\xE2\x82",
        "\xAC"},
       "a" + euro},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_pieces(c.pieces), c.expected);
  }
}

TEST(Utf8StreamDecoder, HoldsAnIncompleteTailUntilTheNextPiece) {
  unicode::Utf8StreamDecoder decoder;
  std::string out;
  decoder.feed("ab\xF0\x9F", out);
  EXPECT_EQ(out, "ab");
  EXPECT_EQ(decoder.pending(), 2u);
  decoder.feed("\x98\x80", out);
  EXPECT_EQ(out, "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(decoder.pending(), 0u);
}

TEST(Unicode, WhiteSpaceTrimmingAndTruncation) {
  EXPECT_EQ(unicode::trim_white_space(" \t\r\n\u00a0x y\u2003\u3000"), "x y");
  EXPECT_EQ(unicode::trim_white_space("\r\n"), "");
  EXPECT_EQ(unicode::trim_leading_white_space("  a "), "a ");
  // "é" is two bytes: a cut inside it steps back to the last whole character.
  EXPECT_EQ(unicode::truncate_bytes("abé", 3), "ab");
  EXPECT_EQ(unicode::truncate_bytes("abé", 4), "abé");
  EXPECT_EQ(unicode::truncate_bytes("abc", 10), "abc");
  EXPECT_EQ(unicode::to_lower("HEY KÜV İ"), "hey küv i\u0307");
  EXPECT_EQ(unicode::char_count("aé€😀"), 4u);
}

// Controls are removed one by one, so nothing after one is lost (a NUL once cut the text there);
// tab and line feed are text, and a lone byte of the C1 range is no C1 character in UTF-8.
TEST(Unicode, StripControlCharsRemovesC0AndC1ButKeepsTabLineFeedAndWhatFollows) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain words", "plain words"},
      {std::string("before\0after", 12), "beforeafter"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"carriage\r\nreturn", "carriage\nreturn"},
      {"bell\x07 del\x7f end", "bell del end"},
      {"c1 \xc2\x9b"
       "csi and \xc2\x85nel",
       "c1 csi and nel"},
      {"\xc2\xa0no-break and caf\xc3\xa9", "\xc2\xa0no-break and caf\xc3\xa9"},
      {"lone \x9b byte", "lone \x9b byte"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::strip_control_chars(c.in), c.out) << c.in;
}

}  // namespace unicode_test
