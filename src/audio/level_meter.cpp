/*
 * Turns the loudness of captured buffers into a thinned-out series of display levels. The meter
 * smooths and counts on the capture side, maps the result through display_level and sends it into
 * a channel. The forwarding loop receives it at the other end and asks a LevelThrottle before
 * calling the sink.
 */
#include "audio/level_meter.hpp"

#include <cmath>
#include <string>

#include "framework/logging.hpp"
#include "utils/log.hpp"

namespace wexlor::audio::level_meter {

double display_level(float smoothed) {
  const float s = smoothed;
  // Negated so that not-a-number, which fails every such comparison, leaves here too.
  if (!(s >= 0.001f)) return 0.0;
  if (s < 0.005f) return (s - 0.001f) / (0.005f - 0.001f) * 0.3f;
  // 0.0125 lies halfway through this band: 0.5 * 0.4 + 0.3 = 0.5.
  if (s < 0.02f) return (s - 0.005f) / (0.02f - 0.005f) * 0.4f + 0.3f;
  if (s < 0.1f) return (s - 0.02f) / (0.1f - 0.02f) * 0.25f + 0.7f;
  return 0.95;
}

AudioLevelMeter::AudioLevelMeter(LevelSender level_sender, std::uint32_t sample_rate_hz)
    : level_sender_(std::move(level_sender)), samples_per_update_(sample_rate_hz / 10) {}

void AudioLevelMeter::update(float rms, std::size_t sample_count) {
  // Precedes the count check, so buffers that send nothing still shape the next level.
  smoothed_level_ = smoothed_level_ * 0.7f + rms * 0.3f;
  sample_count_ += sample_count;
  if (sample_count_ < samples_per_update_) return;
  // The surplus is dropped: with a threshold of 4800, buffers of 1024 send at 5120.
  sample_count_ = 0;
  const channel::SendError failure = level_sender_.send(display_level(smoothed_level_));
  // Once the reader is gone every later send fails the same way; one line says it all, and the
  // audio thread must not keep formatting records.
  if (failure == channel::SendError::Disconnected && !disconnect_logged_) {
    disconnect_logged_ = true;
    log_debug(kLogTarget,
              std::string("Failed to send audio level: channel disconnected (") + channel::describe(failure) + ")");
  }
}

LevelThrottle::LevelThrottle(framework::Clock::time_point started_at) : last_send_(started_at) {}

bool LevelThrottle::admit(double level, framework::Clock::time_point now) {
  // Refusals leave last_level_ alone, so slow drift adds up: after 0.40, 0.44 is refused but 0.46
  // can pass.
  if (std::abs(level - last_level_) > kMinChange && now - last_send_ >= kMinInterval) {
    last_send_ = now;
    last_level_ = level;
    return true;
  }
  return false;
}

void forward_audio_levels(LevelReceiver receiver, LevelSink sink) {
  forward_audio_levels(std::move(receiver), std::move(sink), [] { return framework::Clock::now(); });
}

void forward_audio_levels(LevelReceiver receiver, LevelSink sink,
                          const std::function<framework::Clock::time_point()>& now) {
  LevelThrottle throttle(now());
  while (const std::optional<double> level = receiver.recv()) {
    if (!throttle.admit(*level, now())) continue;
    sink(*level);
  }
  receiver.reset();
  sink = nullptr;
}

}  // namespace wexlor::audio::level_meter
