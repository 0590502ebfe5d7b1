// The store's loader on an arbitrary file. Property: the store starts with the file's object when
// the file is one JSON object within the bounds (at most 4 MiB, nested at most 64 levels), and
// otherwise empty with the file's bytes kept aside unchanged; in both cases a save and a fresh
// open give back what the store held. An input whose first byte is odd is padded with leading
// spaces to within 128 bytes either side of the size bound, so both sides of it are met.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/sim.hpp"
#include "framework/store.hpp"

namespace {

constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxDepth = 64;

// The deepest nesting of objects and arrays, outside strings; a scan of its own, not the parser.
std::size_t nesting_depth(const std::string& text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string original(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0) {
    const std::size_t target = kMaxBytes - 128 + data[0];
    if (original.size() < target) original.insert(0, target - original.size(), ' ');
  }
  const std::filesystem::path dir = "/data";
  framework::Runtime runtime({framework::Runtime::Driver::Manual});
  framework::sim::MemoryFiles files;
  files.put(dir / "settings", original);

  const bool within = original.size() <= kMaxBytes && nesting_depth(original) <= kMaxDepth;
  const framework::Json expected =
      within ? framework::Json::parse(original, nullptr, /*allow_exceptions=*/false) : framework::Json();
  const bool usable = within && !expected.is_discarded() && expected.is_object();

  framework::Json entries;
  {
    framework::StoreService service(runtime, files, [&] { return framework::Result<std::filesystem::path>(dir); });
    auto store = service.open("settings");
    if (!store) std::abort();
    entries = (*store)->entries();
    const auto paths = files.list();
    if (usable) {
      if (entries != expected || paths.size() != 1 || files.content(dir / "settings") != original) std::abort();
    } else {
      if (!entries.empty() || paths.size() != 1) std::abort();
      const auto name = paths[0].filename().string();
      if (name.rfind("settings.corrupt-", 0) != 0 || files.content(paths[0]) != original) std::abort();
    }
    (*store)->set("written", true);
    if (!(*store)->save()) std::abort();
    entries["written"] = true;
  }
  framework::StoreService again(runtime, files, [&] { return framework::Result<std::filesystem::path>(dir); });
  auto reopened = again.open("settings");
  if (!reopened || (*reopened)->entries() != entries) std::abort();
  return 0;
}
