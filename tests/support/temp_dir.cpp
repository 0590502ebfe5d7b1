/*
 * Makes a uniquely named folder under the system's temporary directory and deletes it with its
 * contents on destruction; a helper lists a folder's entry names.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace wexlor::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wexlor-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace wexlor::testing
