// The sound module's entry point and the logging it borrows from the program (audio_module.hpp).
// Everything here but the entry point is hidden: the module's copies of the framework's inline
// code bind to themselves, never to the program's.

#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>

#include "audio_module.hpp"
#include "framework/audio_input.hpp"
#include "framework/logging.hpp"
#include "pulse_input.hpp"

namespace {

using WriteLog = decltype(framework::linux_backend::audio_module::Host::write_log);
std::atomic<WriteLog> g_write_log{nullptr};

}  // namespace

namespace framework::log {

// The module's records go to the program's outputs.
void write(Level level, std::string_view target, std::string_view message) {
  if (auto* write_log = g_write_log.load(std::memory_order_acquire)) {
    write_log(static_cast<int>(level), target.data(), target.size(), message.data(), message.size());
  }
}

}  // namespace framework::log

extern "C" __attribute__((visibility("default"))) framework::AudioInput* wexlor_audio_module_create(
    const framework::linux_backend::audio_module::Host* host, const char** refusal) {
  namespace module = framework::linux_backend::audio_module;
  const auto refuse = [refusal](const char* why) -> framework::AudioInput* {
    if (refusal != nullptr) *refusal = why;
    return nullptr;
  };
  if (host == nullptr || host->interface_version != module::kInterfaceVersion) {
    return refuse("the sound module speaks another interface version than the program");
  }
  if (host->program_version == nullptr || std::strcmp(host->program_version, WEXLOR_AUDIO_MODULE_BUILD) != 0) {
    return refuse("the sound module belongs to another build of the program");
  }
  if (host->write_log != nullptr) g_write_log.store(host->write_log, std::memory_order_release);
  try {
    return framework::linux_backend::make_pulse_input().release();
  } catch (...) {
    return refuse("the sound module could not create its audio input");
  }
}
// The entry point's type is the one the program expects.
static_assert(std::is_same_v<decltype(&wexlor_audio_module_create), framework::linux_backend::audio_module::CreateFn>);
