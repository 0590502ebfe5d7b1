#pragma once
// The input level shown by the pill: a smoothed RMS sent every tenth of a second of samples, and
// the forwarder thread that passes the noticeable changes on to the sink it is given (the pill's
// page: window_manager::audio_level_sink).
//
// Thread affinity: AudioLevelMeter::update — the audio thread (taken with try_lock, so a busy meter
// skips a buffer instead of waiting). forward_audio_levels — its own thread, blocking only on the
// level channel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "audio/channel.hpp"
#include "framework/clock.hpp"

namespace wexlor::audio::level_meter {

inline constexpr std::string_view kLogTarget = "wexlor_app_lib::audio::level_meter";

using LevelSender = channel::Sender<double>;
using LevelReceiver = channel::Receiver<double>;
// 25 s of levels at ten a second: far more than the forwarder ever lags behind.
inline constexpr std::size_t kLevelChannelCapacity = 256;

// Smoothed RMS (full scale 1.0) to the pill's display level in [0, 0.95], in bands: 0 below 0.001,
// then linear to 0.3 at 0.005, 0.7 at 0.02 and 0.95 at 0.1 and above, computed in single precision
// except the top band, which is exactly 0.95. Not-a-number gives 0.
double display_level(float smoothed);

class AudioLevelMeter {
 public:
  AudioLevelMeter(LevelSender level_sender, std::uint32_t sample_rate_hz);

  // Caller holds `mutex`. Smooths in the buffer's RMS, counts its `sample_count` samples (all
  // channels) and, once a tenth of the rate has been counted, restarts the count at 0 and sends
  // the display level. A send to a channel nobody reads any more is logged at debug level the
  // first time only (the logging set-up drops this target), so the audio thread logs at most once
  // per recording; a full channel drops the level.
  void update(float rms, std::size_t sample_count);

  float smoothed_level() const { return smoothed_level_; }
  std::size_t sample_count() const { return sample_count_; }
  std::size_t samples_per_update() const { return samples_per_update_; }

  std::mutex mutex;

 private:
  LevelSender level_sender_;
  std::size_t sample_count_ = 0;
  std::size_t samples_per_update_;
  float smoothed_level_ = 0.0f;
  bool disconnect_logged_ = false;
};

// The forwarder's rule: a level goes to the pill when it differs from the last one sent by more
// than 0.05 and at least 100 ms have passed since the last send (or the start).
class LevelThrottle {
 public:
  static constexpr double kMinChange = 0.05;
  static constexpr std::chrono::milliseconds kMinInterval{100};

  explicit LevelThrottle(framework::Clock::time_point started_at);
  // True when `level` is to be sent; then it becomes the last level.
  bool admit(double level, framework::Clock::time_point now);

 private:
  double last_level_ = 0.0;
  framework::Clock::time_point last_send_;
};

// Where the admitted levels go. Called on the forwarder's thread.
using LevelSink = std::function<void(double level)>;

// Body of the level-forwarder thread: hands the admitted levels to the sink and returns once the
// channel has no sending end left, after dropping the sink (and what it holds).
void forward_audio_levels(LevelReceiver receiver, LevelSink sink);
// The same with the instants read from `now` (once at the start, once per level): a seam for tests.
void forward_audio_levels(LevelReceiver receiver, LevelSink sink,
                          const std::function<framework::Clock::time_point()>& now);

}  // namespace wexlor::audio::level_meter
