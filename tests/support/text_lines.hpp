#pragma once
// A text's lines, to read or change one of them: split at each line feed, without it. A last line
// without a line feed is a line too; a text that ends in a line feed has no empty line after it.

#include <string>
#include <string_view>
#include <vector>

namespace wexlor::testing {

std::vector<std::string> lines_of(std::string_view text);

}  // namespace wexlor::testing
