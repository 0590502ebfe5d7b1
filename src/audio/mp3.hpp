#pragma once
// MP3 encoding of a recording, in memory: in one call for a finished recording, or piece by piece
// while it is captured, so that the stop only encodes what was not yet encoded. The encoder's
// output does not depend on how the samples are cut into calls: both give the same bytes.
//
// The stream is always two-channel, 48 kbit/s constant bit rate, encoder quality 5; the output
// sample rate and channel mode are the encoder's own choice for those settings. Mono input is
// carried on both channels.
//
// Thread affinity: any thread. encode_mp3 builds and closes its own encoder and keeps no state, so
// calls on different threads do not interact; it blocks for the whole encoding. An Mp3Encoder is
// used by one thread at a time (it may be handed from one thread to another).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/clock.hpp"
#include "framework/result.hpp"

namespace wexlor::audio::recorder {

// The log target of the encoding record: the recorder's, since encoding is the last step of its stop.
inline constexpr std::string_view kMp3LogTarget = "wexlor_app_lib::audio::recorder";

// Size in bytes of the encoder's output buffer for `sample_count` samples (all channels counted):
// the encoder's worst case of 1.25 bytes per sample plus 7200 bytes for the frame it is still
// building and the flush.
std::size_t mp3_buffer_size(std::size_t sample_count);

// Names a negative return code of a setting call or of parameter initialisation ("Generic",
// "NoMem", "BadBRate", "BadSampleFreq", "InternalError", else "Other(<code>)").
std::string setting_error_kind(int code);

// Names a negative return code of an encode or flush call ("BufferTooSmall", "NoMem",
// "InvalidState", "PsychoAcoustic", else "Other(<code>)").
std::string encoding_error_kind(int code);

// Encodes `samples` (interleaved left, right when `channel_count` is 2) recorded at
// `sample_rate_hz`. Only channel counts 1 and 2 are accepted. With two channels an unpaired last
// sample is not encoded. Rates above the largest signed 32-bit value are limited to it.
//
// The error text is meant for display and is passed on unchanged by the caller, e.g.
// "Invalid channel count: 4" or "Failed to set sample rate: Generic".
//
// The sample count must stay below 2^31 per channel (the recorder's size guard keeps recordings
// far smaller).
//
// Logs one info line under kMp3LogTarget on success.
framework::Result<std::vector<std::uint8_t>> encode_mp3(std::span<const std::int16_t> samples,
                                                        std::uint32_t sample_rate_hz, std::uint16_t channel_count);

// One MP3 stream with the settings above, fed in pieces. Feeding a recording in any number of
// pieces and finishing gives the bytes encode_mp3 gives for the whole recording.
class Mp3Encoder {
 public:
  // Fails with the texts of encode_mp3 for its checks and settings ("Invalid channel count: 4",
  // "Failed to build MP3 encoder: BadSampleFreq", ...).
  static framework::Result<Mp3Encoder> create(std::uint32_t sample_rate_hz, std::uint16_t channel_count);

  Mp3Encoder(Mp3Encoder&&) noexcept;
  Mp3Encoder& operator=(Mp3Encoder&&) noexcept;
  ~Mp3Encoder();

  // Encodes the next samples of the recording and answers how many it took: all of them with one
  // channel, the whole left/right pairs with two (an unpaired last sample is left for the caller
  // to offer again with what follows it). Fails with "MP3 encoding failed: " and the kind.
  framework::Result<std::size_t> encode(std::span<const std::int16_t> samples);

  // Flushes the encoder and answers the whole stream. `input_samples` (all channels counted) and
  // `started` are for the log line, which says how long the encoding took since `started`. Fails
  // with "MP3 flush failed: " and the kind. The encoder is spent afterwards.
  framework::Result<std::vector<std::uint8_t>> finish(std::size_t input_samples, framework::Clock::time_point started);

 private:
  struct State;
  explicit Mp3Encoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace wexlor::audio::recorder
