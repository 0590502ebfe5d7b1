// The settings argument, reply and stored forms. Property: an argument that is accepted gives a
// reply that is itself accepted as an argument and reads back to the same record (reply ->
// argument -> reply), and the stored form gives back the same record but for `language`, which
// is never stored.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/sim.hpp"
#include "vocabulary/settings.hpp"

namespace settings = wexlor::vocabulary::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value =
      nlohmann::json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, nullptr,
                            /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  auto record = settings::from_argument_json(value);
  if (!record) return 0;

  const auto reply = settings::to_reply_json(*record);
  auto again = settings::from_argument_json(nlohmann::json::parse(reply.dump()));
  if (!again || !(*again == *record) || settings::to_reply_json(*again) != reply) std::abort();

  framework::Runtime runtime({framework::Runtime::Driver::Manual});
  framework::sim::MemoryFiles files;
  framework::StoreService service(runtime, files, [] { return framework::Result<std::filesystem::path>("/data"); });
  auto store = service.open(settings::kStoreName);
  if (!store) std::abort();
  settings::write_to_store(**store, *record);
  auto stored = settings::read_from_store(**store);
  stored.language = record->language;
  if (!(stored == *record)) std::abort();
  return 0;
}
