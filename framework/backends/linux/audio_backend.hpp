#pragma once
// The linux backend's audio host. Private to the backend.
//
// Capture goes through the session's PulseAudio server, by the sound module (audio_module.hpp).
// The input starts loading the module on a thread of its own when it is made; its first call
// waits for that load if it has not finished. A module that is missing, is not a loadable
// library or belongs to another build fails every call as a host that cannot be reached does:
// the listing answers an error that names the module and why it could not be loaded, and there
// is no default input device (with a warning record saying why).

#include <filesystem>
#include <memory>
#include <vector>

#include "framework/audio_input.hpp"

namespace framework::linux_backend {

// From the first of audio_module_candidates() that exists.
std::unique_ptr<AudioInput> make_rtaudio_input();

// Where the module is looked for, in this order: next to the running program (the build tree's
// layout), in <prefix>/lib/<program name>/ for a program in <prefix>/bin (the installed layout),
// and where this build put it (tests and benchmarks whose programs live elsewhere in the tree).
std::vector<std::filesystem::path> audio_module_candidates();

// The same for a given program: the build's own place, built_module, is looked in only when the
// program lies inside build_tree.
std::vector<std::filesystem::path> audio_module_candidates(const std::filesystem::path& program,
                                                           const std::filesystem::path& build_tree,
                                                           const std::filesystem::path& built_module);

// From the first of these files that exists; none existing fails as above, naming the first.
std::unique_ptr<AudioInput> make_module_audio_input(std::vector<std::filesystem::path> candidates);

}  // namespace framework::linux_backend
