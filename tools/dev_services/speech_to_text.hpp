#pragma once
// The development stand-in of the speech-to-text service: POST /api/transcribe with one
// multipart part "audio" (MP3 or WAV), decoded, mixed down and resampled to 16 kHz mono, and
// recognised offline with pocketsphinx's US English model. Answers
// {"text", "format_type", "confidence", "duration_seconds", "language"}, or a refusal
// {"error", "code"} with the codes the application knows ("INVALID_INPUT", "INVALID_AUDIO",
// "CONFIG_ERROR").
//
// Options: --speech-to-text-recognisers=N (how many requests recognise at once, 2 by default),
// --speech-to-text-model-dir=PATH (the pocketsphinx model folder).
//
// Thread affinity: the route runs on the HTTP server's worker threads. Each request takes a
// recogniser of its own from a small pool (made on first need); the pool's lock is held only to
// take or return one, never while recognising, so requests recognise side by side.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "outcome.hpp"
#include "service.hpp"

namespace wexlor::dev_services::speech_to_text {

// PCM samples with their rate and channel count (interleaved).
struct Pcm {
  std::vector<std::int16_t> samples;
  int rate = 0;
  int channels = 0;
};

enum class AudioKind { Mp3, Wav };

// MP3 (an ID3v2 tag or an MPEG frame sync) or WAV (RIFF), by the first bytes.
Outcome<AudioKind> detect(std::string_view audio);
// libmpg123, every frame, 16-bit output at the stream's own rate and channels.
Outcome<Pcm> decode_mp3(std::string_view audio);
// 16-bit or 8-bit integer PCM, or 32-bit float, in a RIFF/WAVE file.
Outcome<Pcm> decode_wav(std::string_view audio);
// Channels averaged, then a windowed-sinc low-pass resampling to the target rate.
std::vector<std::int16_t> to_mono(const Pcm& pcm, int target_rate);

struct Options {
  std::filesystem::path model_dir = WEXLOR_POCKETSPHINX_MODELDIR;
  std::size_t max_recognisers = 2;
};

struct Recognition {
  std::string text;
  double confidence = 0;
};

class SpeechToText final : public Service {
 public:
  explicit SpeechToText(Options options);
  ~SpeechToText() override;
  SpeechToText(const SpeechToText&) = delete;
  SpeechToText& operator=(const SpeechToText&) = delete;

  // Adds the route to the server; the service must outlive it.
  void mount(httplib::Server& server) override;

  // Recognises 16 kHz mono samples.
  Outcome<Recognition> recognise(const std::vector<std::int16_t>& samples_16k);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

std::unique_ptr<Service> create(const ServiceOptions& options);

}  // namespace wexlor::dev_services::speech_to_text
