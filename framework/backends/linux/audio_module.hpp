#pragma once
// What the program and its sound module agree on. The capture through the session's sound server
// lives in a module of its own (audio_module/), loaded with dlopen on a thread of its own while
// the program starts: the sound stack's libraries (RtAudio, libpulse and the codecs libpulse
// brings along) are then mapped and relocated beside the start instead of before it.
//
// The module is built from the same tree as the program and checked against it: one of another
// build (another interface version or program version) is refused with a text saying so.

#include <cstddef>

namespace framework {
class AudioInput;
}

namespace framework::linux_backend::audio_module {

// Raised whenever the entry point, the Host record or the AudioInput interface changes.
inline constexpr int kInterfaceVersion = 1;

// The module's file name, next to the program or in <prefix>/lib/<program>/ when installed.
inline constexpr const char* kFileName = "libwexlor-audio-pulse.so";
inline constexpr const char* kEntryName = "wexlor_audio_module_create";

// What the program lends the module. The module has no log outputs of its own: its records go
// through write_log into the program's (level as framework::log::Level's value).
struct Host {
  int interface_version = kInterfaceVersion;
  const char* program_version = nullptr;  // the build's version text, compared with the module's
  void (*write_log)(int level, const char* target, std::size_t target_size, const char* message,
                    std::size_t message_size) = nullptr;
};

// The entry point: a new audio input the caller owns (delete through AudioInput's virtual
// destructor), or null when the host is of another interface or build; then *refusal, if given,
// points at a static text saying why. Any thread; called once per input.
using CreateFn = AudioInput* (*)(const Host* host, const char** refusal);

}  // namespace framework::linux_backend::audio_module
