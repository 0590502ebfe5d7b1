#pragma once
// MP3 encoding of a finished recording, in memory, in one call: the recorder's stop path hands its
// 16-bit samples here and uploads what comes back.
//
// The stream is always two-channel, 48 kbit/s constant bit rate, encoder quality 5; the output
// sample rate and channel mode are the encoder's own choice for those settings. Mono input is
// carried on both channels.
//
// Thread affinity: any thread. Each call builds and closes its own encoder and keeps no state, so
// calls on different threads do not interact. The call blocks for the whole encoding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace wexlor::audio::recorder
