// Loads the sound module (audio_module.hpp) on a thread of its own and hands the audio input's
// calls to the input it makes.

#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "audio_backend.hpp"
#include "audio_module.hpp"
#include "framework/logging.hpp"
#include "framework/shared_library.hpp"

namespace framework::linux_backend {

namespace {

namespace fs = std::filesystem;
constexpr const char* kAudioLoaderLog = "framework::linux::audio_input";

void write_module_log(int level, const char* target, std::size_t target_size, const char* message,
                      std::size_t message_size) {
  const int known = level < static_cast<int>(log::Level::Error) || level > static_cast<int>(log::Level::Trace)
                        ? static_cast<int>(log::Level::Warn)
                        : level;
  log::write(static_cast<log::Level>(known), std::string_view(target, target_size),
             std::string_view(message, message_size));
}

// The module's input, or why there is none. The library is never unloaded: the module's
// threads (a probe past its deadline, the sound server's loop) may outlive the input.
struct Loaded {
  std::unique_ptr<AudioInput> input;
  std::string error;
};

Loaded load(const std::vector<fs::path>& candidates) {
  if (candidates.empty()) return {nullptr, "The sound module could not be loaded: no place to look for it"};
  fs::path chosen = candidates.front();
  for (const auto& candidate : candidates) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) {
      chosen = candidate;
      break;
    }
  }
  const auto failed = [&chosen](const std::string& why) {
    return Loaded{nullptr, "The sound module " + chosen.string() + " could not be loaded: " + why};
  };
  auto library = SharedLibrary::open(chosen.c_str());
  if (!library) return failed(library.error_text());
  audio_module::CreateFn create = nullptr;
  if (auto bound = library->bind(create, audio_module::kEntryName); !bound) return failed(bound.error_text());
  audio_module::Host host;
  host.program_version = WEXLOR_AUDIO_MODULE_BUILD;
  host.write_log = &write_module_log;
  const char* refusal = nullptr;
  std::unique_ptr<AudioInput> input(create(&host, &refusal));
  if (!input) return failed(refusal != nullptr ? refusal : "it made no audio input");
  return {std::move(input), {}};
}

class ModuleAudioInput final : public AudioInput {
 public:
  explicit ModuleAudioInput(std::vector<fs::path> candidates) {
    auto job = [candidates = std::move(candidates)] { return load(candidates); };
    try {
      loading_ = std::async(std::launch::async, job).share();
    } catch (const std::system_error&) {
      // No thread to spare: the first call loads it.
      loading_ = std::async(std::launch::deferred, std::move(job)).share();
    }
  }

  Result<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
    const Loaded& loaded = loading_.get();
    if (!loaded.input) return err(loaded.error);
    return loaded.input->devices();
  }

  std::shared_ptr<AudioDevice> default_input_device() override {
    const Loaded& loaded = loading_.get();
    if (!loaded.input) {
      log::write(log::Level::Warn, kAudioLoaderLog, loaded.error);
      return nullptr;
    }
    return loaded.input->default_input_device();
  }

 private:
  // Joined by its last holder's release, so the input never ends with the load under way.
  std::shared_future<Loaded> loading_;
};

}  // namespace

std::vector<fs::path> audio_module_candidates(const fs::path& program, const fs::path& build_tree,
                                              const fs::path& built_module) {
  std::vector<fs::path> out;
  if (!program.has_parent_path()) return out;
  out.push_back(program.parent_path() / audio_module::kFileName);
  if (program.parent_path().filename() == "bin") {
    out.push_back(program.parent_path().parent_path() / "lib" / program.filename() / audio_module::kFileName);
  }
  // Like the build tree's library search path, the place this build put the module serves only
  // programs that run from that tree: an installed copy never looks into the build machine's folders.
  if (!build_tree.empty() && !built_module.empty()) {
    const fs::path tree = build_tree.lexically_normal();
    const fs::path relative = program.lexically_normal().lexically_relative(tree);
    if (!relative.empty() && *relative.begin() != "..") out.push_back(built_module);
  }
  return out;
}

std::vector<fs::path> audio_module_candidates() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
#if defined(WEXLOR_AUDIO_MODULE_BUILD_PATH) && defined(WEXLOR_BUILD_TREE)
  return audio_module_candidates(program, WEXLOR_BUILD_TREE, WEXLOR_AUDIO_MODULE_BUILD_PATH);
#else
  return audio_module_candidates(program, {}, {});
#endif
}

std::unique_ptr<AudioInput> make_module_audio_input(std::vector<fs::path> candidates) {
  return std::make_unique<ModuleAudioInput>(std::move(candidates));
}

std::unique_ptr<AudioInput> make_rtaudio_input() { return make_module_audio_input(audio_module_candidates()); }

}  // namespace framework::linux_backend
