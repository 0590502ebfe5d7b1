#pragma once
// The sound module's capture through RtAudio's PulseAudio API. Private to the module: the program
// reaches it through the module's entry point (audio_module.hpp).

#include <memory>

#include "framework/audio_input.hpp"

namespace framework::linux_backend {

std::unique_ptr<AudioInput> make_pulse_input();

}  // namespace framework::linux_backend
