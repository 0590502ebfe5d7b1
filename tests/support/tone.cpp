/*
 * Computes each sample from its index, so every call starts at phase zero.
 */
#include "support/tone.hpp"

#include <cmath>
#include <cstddef>

namespace wexlor::testing {

std::vector<float> tone_100ms(float amplitude) {
  std::vector<float> out(4800);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // 440 Hz over 0.1 s is exactly 44 cycles, so blocks fed back to back join without a jump.
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 48'000.0));
  }
  return out;
}

}  // namespace wexlor::testing
