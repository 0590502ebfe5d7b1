// The store's loader on an arbitrary file. Property: the store starts with the file's object when
// the file is one JSON object, and otherwise empty with the file's bytes kept aside unchanged;
// in both cases a save and a fresh open give back what the store held.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/sim.hpp"
#include "framework/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path dir = "/data";
  framework::Runtime runtime({framework::Runtime::Driver::Manual});
  framework::sim::MemoryFiles files;
  files.put(dir / "settings", original);

  const framework::Json expected = framework::Json::parse(original, nullptr, /*allow_exceptions=*/false);
  const bool usable = !expected.is_discarded() && expected.is_object();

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
