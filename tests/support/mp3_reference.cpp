/*
 * Encodes a whole recording with one LAME encode call and one flush, and returns both outputs
 * joined.
 */
#include "support/mp3_reference.hpp"

#include <gtest/gtest.h>
#include <lame/lame.h>

#include <algorithm>

namespace wexlor::testing {

std::vector<std::uint8_t> one_call_mp3(std::span<const std::int16_t> samples, int rate_hz, int channels) {
  lame_global_flags* lame = lame_init();
  lame_set_num_channels(lame, 2);
  lame_set_in_samplerate(lame, rate_hz);
  lame_set_brate(lame, 48);
  lame_set_quality(lame, 5);
  EXPECT_EQ(lame_init_params(lame), 0);
  const std::size_t n = samples.size();
  // Room for 1.25 bytes per sample plus 7200: 1600 samples get 9200 bytes.
  std::vector<std::uint8_t> out(n * 5 / 4 + 7200);
  auto* pcm = const_cast<short*>(samples.data());  // only read
  // Mono input is passed as both left and right. Interleaved input halves n, because the call
  // counts samples per channel.
  const int encoded =
      channels == 1 ? lame_encode_buffer(lame, pcm, pcm, static_cast<int>(n), out.data(), static_cast<int>(out.size()))
                    : lame_encode_buffer_interleaved(lame, pcm, static_cast<int>(n / 2), out.data(),
                                                     static_cast<int>(out.size()));
  EXPECT_GE(encoded, 0);
  // The flush writes directly behind the encoded bytes.
  const int flushed = lame_encode_flush(lame, out.data() + encoded, static_cast<int>(out.size()) - encoded);
  EXPECT_GE(flushed, 0);
  out.resize(static_cast<std::size_t>(std::max(encoded, 0) + std::max(flushed, 0)));
  lame_close(lame);
  return out;
}

}  // namespace wexlor::testing
