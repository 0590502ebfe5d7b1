/*
 * Transcribes uploaded audio: the "audio" part of a POST to /api/transcribe is identified by its
 * first bytes, decoded to 16-bit samples, converted to 16 kHz mono and run through pocketsphinx,
 * and the result goes back as JSON. Detection, decoding and recognition return an Outcome, whose
 * failure text the route puts into an error response. Requests run on several threads at once and
 * share a pool of decoders, which grows on demand up to a limit and then makes requests wait. A
 * decoder belongs to one request from take() until give_back().
 */
#include "speech_to_text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>

#include <mpg123.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <nlohmann/json.hpp>

namespace wexlor::dev_services::speech_to_text {

namespace {

struct Mpg123Deleter {
  void operator()(mpg123_handle* handle) const {
    mpg123_close(handle);
    mpg123_delete(handle);
  }
};
using Mpg123Handle = std::unique_ptr<mpg123_handle, Mpg123Deleter>;

struct DecoderDeleter {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using Decoder = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

struct ConfigDeleter {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
using Config = std::unique_ptr<cmd_ln_t, ConfigDeleter>;

// Little-endian, whatever the host's byte order: 80 3E 00 00 reads as 0x3E80, 16000. The caller
// must make sure that four bytes exist at the offset. The cast to unsigned char keeps bytes above
// 0x7F from being sign-extended.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}
std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Rounds, then limits: 32768 becomes 32767, where a bare cast would wrap to -32768. The resampling
// filter can overshoot the peaks of its input, so this does happen with loud audio.
std::int16_t clamp16(double value) {
  return static_cast<std::int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
}

void refuse(httplib::Response& res, int status, std::string_view code, std::string error) {
  res.status = status;
  nlohmann::ordered_json body = {{"error", std::move(error)}, {"code", code}};
  res.set_content(body.dump(), "application/json");
}

}  // namespace

Outcome<AudioKind> detect(std::string_view audio) {
  if (audio.size() >= 3) {
    const auto b0 = static_cast<unsigned char>(audio[0]);
    const auto b1 = static_cast<unsigned char>(audio[1]);
    // MP3 starts with an ID3 tag or directly with a frame, whose first 11 bits are all set: in FF
    // FB, FB & E0 is E0. RIFF alone does not prove WAV; decode_wav() checks the rest.
    if (audio.substr(0, 3) == "ID3" || (b0 == 0xFF && (b1 & 0xE0) == 0xE0)) return AudioKind::Mp3;
    if (audio.substr(0, 4) == "RIFF") return AudioKind::Wav;
  }
  return Outcome<AudioKind>::failure("the audio is neither MP3 nor WAV");
}

Outcome<Pcm> decode_mp3(std::string_view audio) {
  static std::once_flag initialised;
  // Handlers may decode at the same time, so the library's global set-up goes through call_once.
  std::call_once(initialised, [] { mpg123_init(); });
  int error = MPG123_OK;
  Mpg123Handle handle(mpg123_new(nullptr, &error));
  if (!handle) return Outcome<Pcm>::failure(std::string("mpg123: ") + mpg123_plain_strerror(error));
  mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // Clears the accepted output formats and then allows signed 16-bit alone, at each rate the
  // library supports. The read loop depends on this when it treats the buffer as int16_t.
  mpg123_format_none(handle.get());
  const long* rates = nullptr;
  std::size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (std::size_t i = 0; i < rate_count; ++i) {
    mpg123_format(handle.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  if (mpg123_open_feed(handle.get()) != MPG123_OK ||
      mpg123_feed(handle.get(), reinterpret_cast<const unsigned char*>(audio.data()), audio.size()) != MPG123_OK) {
    return Outcome<Pcm>::failure(std::string("mpg123: ") + mpg123_strerror(handle.get()));
  }
  Pcm pcm;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    std::size_t done = 0;
    const int status = mpg123_read(handle.get(), buffer.data(), buffer.size(), &done);
    // Announces the stream's rate and channel count, which are known only once a frame header has
    // been parsed.
    if (status == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0;
      int encoding = 0;
      mpg123_getformat(handle.get(), &rate, &channels, &encoding);
      pcm.rate = static_cast<int>(rate);
      pcm.channels = channels;
    }
    const auto* samples = reinterpret_cast<const std::int16_t*>(buffer.data());
    pcm.samples.insert(pcm.samples.end(), samples, samples + done / sizeof(std::int16_t));
    // The whole file was fed at once, so a request for more input is the normal end here, not an
    // error.
    if (status == MPG123_NEED_MORE || status == MPG123_DONE) break;
    if (status != MPG123_OK && status != MPG123_NEW_FORMAT) {
      return Outcome<Pcm>::failure(std::string("mpg123: ") + mpg123_strerror(handle.get()));
    }
  }
  // Without a new-format status no rate was set: the first bytes looked like MP3, but no frame
  // followed.
  if (pcm.rate == 0 || pcm.channels == 0) return Outcome<Pcm>::failure("no MPEG audio frames found");
  return pcm;
}

Outcome<Pcm> decode_wav(std::string_view audio) {
  if (audio.size() < 12 || audio.substr(0, 4) != "RIFF" || audio.substr(8, 4) != "WAVE") {
    return Outcome<Pcm>::failure("not a RIFF/WAVE file");
  }
  int format = 0;
  int channels = 0;
  int rate = 0;
  int bits = 0;
  std::optional<std::string_view> data;
  // Walks the chunks, each an 8-byte header and a body. Samples are converted only after the walk,
  // so "fmt " and "data" may come in either order and unknown chunks are skipped.
  for (std::size_t at = 12; at + 8 <= audio.size();) {
    const auto id = audio.substr(at, 4);
    const std::size_t size = read_u32(audio, at + 4);
    const std::size_t body = at + 8;
    const std::size_t available = std::min(size, audio.size() - body);
    if (id == "fmt " && available >= 16) {
      format = read_u16(audio, body);
      channels = read_u16(audio, body + 2);
      rate = static_cast<int>(read_u32(audio, body + 4));
      bits = read_u16(audio, body + 14);
      // 0xFFFE marks the extensible layout, where the real format code is the first two bytes of
      // the sub-format at offset 24; hence the need for 26 bytes.
      if (format == 0xFFFE && available >= 26) format = read_u16(audio, body + 24);
    } else if (id == "data") {
      data = audio.substr(body, available);  // a streamed file may claim more than it holds
    }
    // Bodies are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    at = body + size + (size & 1);
  }
  // A rate above the int range became negative in the cast and is refused here too.
  if (format == 0 || channels <= 0 || rate <= 0) return Outcome<Pcm>::failure("WAV without a usable fmt chunk");
  if (!data) return Outcome<Pcm>::failure("WAV without a data chunk");
  Pcm pcm;
  pcm.rate = rate;
  pcm.channels = channels;
  if (format == 1 && bits == 16) {
    // The division drops an odd last byte.
    pcm.samples.resize(data->size() / 2);
    std::memcpy(pcm.samples.data(), data->data(), pcm.samples.size() * 2);
  } else if (format == 1 && bits == 8) {
    // 8-bit WAV is unsigned with silence at 128: 0 becomes -32768, 128 becomes 0 and 255 becomes
    // 32512.
    for (const char byte : *data)
      pcm.samples.push_back(static_cast<std::int16_t>((static_cast<unsigned char>(byte) - 128) << 8));
  } else if (format == 3 && bits == 32) {
    // Float samples have a nominal range of -1 to 1; clamp16() cuts off what lies beyond. An
    // incomplete last sample is ignored.
    for (std::size_t i = 0; i + 4 <= data->size(); i += 4) {
      float value = 0;
      std::memcpy(&value, data->data() + i, 4);
      pcm.samples.push_back(clamp16(static_cast<double>(value) * 32767.0));
    }
  } else {
    return Outcome<Pcm>::failure("unsupported WAV sample format " + std::to_string(format) + " with " +
                                 std::to_string(bits) + " bits");
  }
  return pcm;
}

std::vector<std::int16_t> to_mono(const Pcm& pcm, int target_rate) {
  if (pcm.channels <= 0 || pcm.rate <= 0) return {};
  // Samples are interleaved by channel; the division drops an incomplete last frame.
  const std::size_t frames = pcm.samples.size() / static_cast<std::size_t>(pcm.channels);
  std::vector<double> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (int c = 0; c < pcm.channels; ++c)
      sum += pcm.samples[f * static_cast<std::size_t>(pcm.channels) + static_cast<std::size_t>(c)];
    // The average, not the sum, so that two full-scale channels stay within the 16-bit range.
    // Values stay double until the output, so rounding happens once.
    mono[f] = sum / pcm.channels;
  }
  if (pcm.rate == target_rate) {
    std::vector<std::int16_t> out(frames);
    for (std::size_t f = 0; f < frames; ++f) out[f] = clamp16(mono[f]);
    return out;
  }
  // A Hann-windowed sinc low-pass below the lower of the two Nyquist rates, eight zero crossings
  // each side, evaluated at every output instant; weights are renormalised so the edges keep
  // their level.
  const double ratio = static_cast<double>(pcm.rate) / target_rate;
  // From 48000 to 16000 Hz the ratio is 3 and the cutoff 0.5 / 3 * 0.95 = 0.158; when upsampling
  // it stays at 0.475. Without the cut, content above the target's Nyquist rate would fold back
  // into the speech band.
  const double cutoff = 0.5 * std::min(1.0, 1.0 / ratio) * 0.95;  // cycles per source sample
  // Zero crossings lie 1 / (2 * cutoff) samples apart, so 48000 Hz needs ceil(25.3) = 26 source
  // samples on each side.
  const int half = static_cast<int>(std::ceil(8.0 / (2.0 * cutoff)));
  const auto out_count = static_cast<std::size_t>(std::floor(static_cast<double>(frames) / ratio));
  std::vector<std::int16_t> out(out_count);
  for (std::size_t n = 0; n < out_count; ++n) {
    const double t = static_cast<double>(n) * ratio;
    const auto centre = static_cast<long>(std::floor(t));
    double sum = 0;
    double weight = 0;
    // These bounds keep x within half on either side, where the window falls to zero; beyond that
    // the cosine would rise again.
    for (long k = centre - half + 1; k <= centre + half; ++k) {
      if (k < 0 || k >= static_cast<long>(frames)) continue;
      const double x = t - static_cast<double>(k);
      const double arg = 2.0 * cutoff * x;
      // The limit value at the centre, where the formula would divide zero by zero.
      const double sinc = arg == 0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
      const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / half);
      const double w = sinc * window;
      sum += mono[static_cast<std::size_t>(k)] * w;
      weight += w;
    }
    out[n] = clamp16(weight != 0 ? sum / weight : 0);
  }
  return out;
}

// Hands out decoders, which are slow to create, for reuse. The mutex guards idle and made; made
// counts decoders that are idle, in use or still loading.
struct SpeechToText::Pool {
  Options options;
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<Decoder> idle;
  std::size_t made = 0;

  Outcome<Decoder> make() const {
    // The recogniser's log is one process-wide FILE*: a "-logfn" per decoder would reopen and
    // close it while other decoders write to it. It is switched off once, before any decoder.
    static std::once_flag quiet;
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    const auto dir = options.model_dir;
    Config config(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (dir / "en-us").c_str(), "-lm",
                              (dir / "en-us.lm.bin").c_str(), "-dict", (dir / "cmudict-en-us.dict").c_str(), nullptr));
    if (!config)
      return Outcome<Decoder>::failure("the recogniser's settings were refused (model in " + dir.string() + ")");
    Decoder decoder(ps_init(config.get()));
    if (!decoder) return Outcome<Decoder>::failure("the recogniser could not load its model from " + dir.string());
    // The hosted service knows the assistant's name; the stock dictionary does not, and would hear
    // "Hey Kuv" as "hey come". Added as a word of the language model, as a user word would be.
    if (ps_add_word(decoder.get(), "kuv", "K AH V", TRUE) < 0) {
      return Outcome<Decoder>::failure("the recogniser refused the word \"kuv\"");
    }
    return decoder;
  }

  Outcome<Decoder> take() {
    std::unique_lock lock(mutex);
    // The limit is at least 1; with 0 and nothing idle, the wait would never end.
    returned.wait(lock, [&] { return !idle.empty() || made < std::max<std::size_t>(1, options.max_recognisers); });
    if (!idle.empty()) {
      Decoder decoder = std::move(idle.back());
      idle.pop_back();
      return decoder;
    }
    // The place is claimed before the lock is released, so concurrent callers cannot exceed the
    // limit while the model loads.
    ++made;
    lock.unlock();
    auto decoder = make();  // slow (the model loads); no lock held
    // A failed load frees its place and wakes one waiter, which would otherwise sleep on although
    // it may now try a load itself.
    if (!decoder) {
      lock.lock();
      --made;
      returned.notify_one();
    }
    return decoder;
  }

  void give_back(Decoder decoder) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(decoder));
    returned.notify_one();
  }
};

// No model is loaded here. The first take() does that, so a wrong model folder shows up as an
// error on a request, not at start-up.
SpeechToText::SpeechToText(Options options) : pool_(std::make_unique<Pool>()) { pool_->options = std::move(options); }

// Defined here because destroying the unique_ptr needs the complete Pool type.
SpeechToText::~SpeechToText() = default;

Outcome<Recognition> SpeechToText::recognise(const std::vector<std::int16_t>& samples_16k) {
  auto taken = pool_->take();
  if (!taken) return Outcome<Recognition>::failure(taken.error);
  Decoder decoder = std::move(*taken);
  Recognition result;
  // The two flags run the search during the call and declare the samples to be the whole
  // utterance.
  bool ok = ps_start_utt(decoder.get()) >= 0 &&
            ps_process_raw(decoder.get(), samples_16k.data(), samples_16k.size(), FALSE, TRUE) >= 0 &&
            ps_end_utt(decoder.get()) >= 0;
  if (ok) {
    std::int32_t score = 0;
    const char* hypothesis = ps_get_hyp(decoder.get(), &score);
    // The hypothesis is null when nothing was recognised. The text is copied while this request
    // still holds the decoder, which owns the string.
    result.text = hypothesis != nullptr ? hypothesis : "";
    // The decoder reports the probability as a logarithm in its own base; logmath_exp() turns it
    // into a plain fraction.
    result.confidence =
        result.text.empty() ? 0.0 : logmath_exp(ps_get_logmath(decoder.get()), ps_get_prob(decoder.get()));
  }
  // Comes before the failure check: a decoder not returned would still count in made, and its
  // place would be lost to later requests.
  pool_->give_back(std::move(decoder));
  if (!ok) return Outcome<Recognition>::failure("the recogniser failed on the utterance");
  return result;
}

void SpeechToText::mount(httplib::Server& server) {
  server.Post("/api/transcribe", [this](const httplib::Request& req, httplib::Response& res) {
    if (!req.is_multipart_form_data() || !req.has_file("audio")) {
      refuse(res, 400, "INVALID_INPUT", "Expected a multipart/form-data body with a part named \"audio\"");
      return;
    }
    const auto part = req.get_file_value("audio");
    const auto kind = detect(part.content);
    if (!kind) {
      refuse(res, 400, "INVALID_AUDIO", "Unsupported audio: " + kind.error);
      return;
    }
    auto pcm = *kind == AudioKind::Mp3 ? decode_mp3(part.content) : decode_wav(part.content);
    if (!pcm) {
      refuse(res, 400, "INVALID_AUDIO", "Could not decode the audio: " + pcm.error);
      return;
    }
    const auto samples = to_mono(*pcm, 16000);
    // Counted after resampling, so the divisor is the target rate: 24000 samples are 1.5 s.
    const double duration_seconds = static_cast<double>(samples.size()) / 16000.0;
    Recognition recognition;
    // Audio without samples skips the recogniser and still gets a normal response, not an error.
    if (!samples.empty()) {
      auto recognised = recognise(samples);
      if (!recognised) {
        refuse(res, 500, "CONFIG_ERROR", "Recogniser unavailable: " + recognised.error);
        return;
      }
      recognition = std::move(*recognised);
    }
    nlohmann::ordered_json body = {{"text", recognition.text},
                                   {"format_type", "dictation"},
                                   {"confidence", recognition.confidence},
                                   {"duration_seconds", duration_seconds},
                                   {"language", "en-US"}};
    res.set_content(body.dump(), "application/json");
  });
}

std::unique_ptr<Service> create(const ServiceOptions& options) {
  options.check_known({"recognisers", "model-dir"});
  Options chosen;
  // Zero passes get_number() and is raised to 1 here.
  chosen.max_recognisers = static_cast<std::size_t>(std::max(1L, options.get_number("recognisers", 2)));
  chosen.model_dir = options.get("model-dir", chosen.model_dir.string());
  return std::make_unique<SpeechToText>(std::move(chosen));
}

}  // namespace wexlor::dev_services::speech_to_text
