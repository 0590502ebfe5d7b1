#include "audio/mp3.hpp"

#include <lame/lame.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "framework/clock.hpp"
#include "utils/log.hpp"

namespace wexlor::audio::recorder {
namespace {

constexpr int kChannelsOut = 2;
constexpr int kBitRateKbps = 48;
constexpr int kQuality = 5;

struct LameCloser {
  void operator()(lame_global_flags* flags) const { lame_close(flags); }
};
using LamePtr = std::unique_ptr<lame_global_flags, LameCloser>;

// "<integer>[.<fraction>]<unit>" with the fraction's trailing zeros dropped: whole seconds, else
// milliseconds, else microseconds, else nanoseconds, so short encodings stay readable.
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const auto total_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  struct Unit {
    std::uint64_t ns;
    int fraction_digits;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const Unit& unit : kUnits) {
    if (total_ns < unit.ns) continue;
    std::string text = std::to_string(total_ns / unit.ns);
    std::string fraction = std::to_string(total_ns % unit.ns);
    fraction.insert(0, static_cast<std::size_t>(unit.fraction_digits) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + unit.suffix;
  }
  return std::to_string(total_ns) + "ns";
}

// The shortest text that reads back as the same double.
std::string format_ratio(double ratio) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, ratio);
  return std::string(buffer, result.ptr);
}

int clamp_to_int(std::size_t value) {
  return static_cast<int>(std::min<std::size_t>(value, std::numeric_limits<int>::max()));
}

}  // namespace

std::size_t mp3_buffer_size(std::size_t sample_count) { return sample_count * 5 / 4 + 7200; }

std::string setting_error_kind(int code) {
  switch (code) {
    case -1:
      return "Generic";
    case -10:
      return "NoMem";
    case -11:
      return "BadBRate";
    case -12:
      return "BadSampleFreq";
    case -13:
      return "InternalError";
    default:
      return "Other(" + std::to_string(code) + ")";
  }
}

std::string encoding_error_kind(int code) {
  switch (code) {
    case -1:
      return "BufferTooSmall";
    case -2:
      return "NoMem";
    case -3:
      return "InvalidState";
    case -4:
      return "PsychoAcoustic";
    default:
      return "Other(" + std::to_string(code) + ")";
  }
}

struct Mp3Encoder::State {
  LamePtr lame;
  std::uint16_t channels = 0;
  std::vector<std::uint8_t> bytes;  // the stream so far
};

Mp3Encoder::Mp3Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Mp3Encoder::Mp3Encoder(Mp3Encoder&&) noexcept = default;
Mp3Encoder& Mp3Encoder::operator=(Mp3Encoder&&) noexcept = default;
Mp3Encoder::~Mp3Encoder() = default;

framework::Result<Mp3Encoder> Mp3Encoder::create(std::uint32_t sample_rate_hz, std::uint16_t channel_count) {
  if (channel_count != 1 && channel_count != 2) {
    return framework::err("Invalid channel count: " + std::to_string(channel_count));
  }

  LamePtr lame(lame_init());
  if (!lame) return framework::err("Failed to create MP3 builder");

  struct Setting {
    int (*apply)(lame_global_flags*, int);
    int value;
    const char* failure;
  };
  const int rate = static_cast<int>(std::min<std::uint32_t>(sample_rate_hz, std::numeric_limits<int>::max()));
  const Setting settings[] = {
      {lame_set_num_channels, kChannelsOut, "Failed to set channels: "},
      {lame_set_in_samplerate, rate, "Failed to set sample rate: "},
      {lame_set_brate, kBitRateKbps, "Failed to set bitrate: "},
      {lame_set_quality, kQuality, "Failed to set quality: "},
  };
  for (const Setting& setting : settings) {
    if (const int code = setting.apply(lame.get(), setting.value); code < 0) {
      return framework::err(setting.failure + setting_error_kind(code));
    }
  }
  if (const int code = lame_init_params(lame.get()); code < 0) {
    return framework::err("Failed to build MP3 encoder: " + setting_error_kind(code));
  }
  auto state = std::make_unique<State>();
  state->lame = std::move(lame);
  state->channels = channel_count;
  return Mp3Encoder(std::move(state));
}

framework::Result<std::size_t> Mp3Encoder::encode(std::span<const std::int16_t> samples) {
  const std::size_t taken = state_->channels == 1 ? samples.size() : samples.size() / 2 * 2;
  if (taken == 0) return std::size_t{0};
  std::vector<std::uint8_t>& bytes = state_->bytes;
  const std::size_t used = bytes.size();
  const std::size_t room = mp3_buffer_size(taken);
  bytes.resize(used + room);
  // Mono goes in as identical left and right channels: the encoder is configured for two, and
  // feeding its interleaved entry point a single channel would read every other sample as "right".
  const int encoded =
      state_->channels == 1
          ? lame_encode_buffer(state_->lame.get(), samples.data(), samples.data(), clamp_to_int(taken),
                               bytes.data() + used, clamp_to_int(room))
          : lame_encode_buffer_interleaved(state_->lame.get(), const_cast<short*>(samples.data()),  // only read
                                           clamp_to_int(taken / 2), bytes.data() + used, clamp_to_int(room));
  if (encoded < 0) {
    bytes.resize(used);
    return framework::err("MP3 encoding failed: " + encoding_error_kind(encoded));
  }
  bytes.resize(used + static_cast<std::size_t>(encoded));
  return taken;
}

framework::Result<std::vector<std::uint8_t>> Mp3Encoder::finish(std::size_t input_samples,
                                                                framework::Clock::time_point started) {
  std::vector<std::uint8_t> mp3 = std::move(state_->bytes);
  const std::size_t used = mp3.size();
  // The room a whole-recording encode leaves after its frames, and never less than the flush's
  // own worst case.
  const std::size_t room =
      std::max<std::size_t>(mp3_buffer_size(input_samples) - std::min(used, mp3_buffer_size(input_samples)), 7200);
  mp3.resize(used + room);
  // The full flush, not the gapless one: the encoder still holds the last frame's worth of input
  // plus its look-ahead, and only the full flush pads and encodes it. The gapless variant is meant
  // for joining tracks and leaves that audio behind, which cut roughly the last 50-100 ms off every
  // dictation - usually the end of the last word.
  const int flushed = lame_encode_flush(state_->lame.get(), mp3.data() + used, clamp_to_int(room));
  if (flushed < 0) return framework::err("MP3 flush failed: " + encoding_error_kind(flushed));
  mp3.resize(used + static_cast<std::size_t>(flushed));
  state_->lame.reset();

  const std::size_t input_bytes = 2 * input_samples;
  const double ratio = static_cast<double>(input_bytes) / static_cast<double>(mp3.size());
  log_info(kMp3LogTarget, "🎵 MP3 encoded: " + std::to_string(input_bytes / 1024) + "KB -> " +
                              std::to_string(mp3.size() / 1024) + "KB (" + format_ratio(ratio) + "x) in " +
                              format_elapsed(framework::Clock::now() - started));
  return mp3;
}

framework::Result<std::vector<std::uint8_t>> encode_mp3(std::span<const std::int16_t> samples,
                                                        std::uint32_t sample_rate_hz, std::uint16_t channel_count) {
  const auto started = framework::Clock::now();
  auto encoder = Mp3Encoder::create(sample_rate_hz, channel_count);
  if (!encoder) return encoder.error();
  if (auto encoded = encoder->encode(samples); !encoded) return encoded.error();
  return encoder->finish(samples.size(), started);
}

}  // namespace wexlor::audio::recorder
