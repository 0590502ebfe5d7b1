#pragma once
// The linux backend's audio host. Private to the backend.

#include <memory>

#include "framework/audio_input.hpp"

namespace framework::linux_backend {

// Capture through the PulseAudio server of the session.
std::unique_ptr<AudioInput> make_rtaudio_input();

}  // namespace framework::linux_backend
