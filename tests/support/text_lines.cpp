/*
 * Splits a text into owned copies of its lines, scanning from one line feed to the next.
 */
#include "support/text_lines.hpp"

namespace wexlor::testing {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    // For "a\n" start becomes 2, the text's size, so the loop ends without an empty line.
    start = end + 1;
  }
  return lines;
}

}  // namespace wexlor::testing
