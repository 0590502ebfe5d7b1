#pragma once
// Audio to feed the sim microphone: 100 ms of a 440 Hz sine, one channel at 48 kHz (4800
// samples). At the default amplitude its RMS is about 0.35; at 0.001 it is near silence.

#include <vector>

namespace wexlor::testing {

std::vector<float> tone_100ms(float amplitude = 0.5F);

}  // namespace wexlor::testing
