#pragma once
// A file's whole content read and written in one call. Header-only, so that the desktop suites,
// which do not link this folder's library, use it too.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace wexlor::testing {

// The file's bytes; "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the file's content, making the folders above it first.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace wexlor::testing
