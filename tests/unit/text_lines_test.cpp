// The shared line splitter of the suites: a last line without a line feed ends the split (and is
// kept), a final line feed adds no empty line, empty lines inside are kept.

#include "support/text_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace text_lines_test {

using wexlor::testing::lines_of;

TEST(TextLines, SplitsAtLineFeedsWithOrWithoutAFinalOne) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"\n\n", {"", ""}},
      {"one\n\n", {"one", ""}},
      {"carriage\r\nreturn", {"carriage\r", "return"}},
      {std::string("nul\0inside\nnext", 15), {std::string("nul\0inside", 10), "next"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_of(c.text), c.lines) << '"' << c.text << '"';
  }
}

}  // namespace text_lines_test
