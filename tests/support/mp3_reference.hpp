#pragma once
// The MP3 stream a single whole-recording encode gives, made with the encoder library directly and
// the product's fixed settings (two channels, 48 kbit/s, quality 5, one encode call, the full
// flush): what the recorder must answer for a recording, however it encoded it.

#include <cstdint>
#include <span>
#include <vector>

namespace wexlor::testing {

std::vector<std::uint8_t> one_call_mp3(std::span<const std::int16_t> samples, int rate_hz, int channels);

}  // namespace wexlor::testing
