#pragma once
// A fresh temporary folder per test, removed afterwards; the names in a folder.

#include <filesystem>
#include <string>
#include <vector>

namespace wexlor::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The names of the folder's entries (not the path before them), sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace wexlor::testing
