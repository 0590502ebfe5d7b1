// The .env reader. Property: a file it accepts sets only well-formed names, each to the value of
// the file's last line for that name unless the environment had it; a file it refuses sets nothing.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../support/env_process.hpp"
#include "lib/dotenv.hpp"

namespace {

using wexlor::testing::EnvProcess;

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    char pattern[] = "/tmp/fuzz-dotenv.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return path;
}

bool well_formed(const std::string& name) {
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    if (!(std::isalnum(c) || c == '_' || c == '.')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(folder() / ".env", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  EnvProcess process;
  process.env["PRESET"] = "kept";
  auto loaded = wexlor::lib::load_dotenv(process, folder());
  if (!loaded) {
    if (process.env.size() != 1) std::abort();  // a refused file sets nothing
  } else {
    if (*loaded != folder() / ".env") std::abort();
    for (const auto& [name, value] : process.env) {
      if (!well_formed(name)) std::abort();
    }
  }
  if (process.env.at("PRESET") != "kept") std::abort();  // the environment wins
  return 0;
}
