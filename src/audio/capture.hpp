#pragma once
// The capture callback: what the audio thread does with every input buffer of a recording — the
// level meter, the silence detector, the size guard and the append to the recording.
//
// Thread affinity: CaptureCallback::on_audio_input and StreamConverter run on the audio system's
// thread, one call at a time. They never wait on a lock another thread holds, never log and never
// allocate in the steady state (the sample storage grows by whole blocks, one allocation per
// kSamplesPerBlock samples). The recorder thread creates the shared objects and reads the sample
// buffer and the error slot only after the stream has been released.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/channel.hpp"
#include "audio/level_meter.hpp"
#include "framework/clock.hpp"

namespace wexlor::audio::capture {

// What ends a capture; only the first command the recorder thread receives counts.
enum class RecorderCommand : std::uint8_t {
  Stop = 0,
  SilenceDetected,
  NoSpeechTimeout,
};

using CommandSender = channel::Sender<RecorderCommand>;
using CommandReceiver = channel::Receiver<RecorderCommand>;
// Room for the commands of a few seconds of buffers; later ones are dropped, which is harmless
// because the recorder thread reads one command only.
inline constexpr std::size_t kCommandChannelCapacity = 64;

// The recording stops before it would hold more than this many bytes of 16-bit samples.
inline constexpr std::uint64_t kMaxRecordingBytes = 500ull * 1024 * 1024;  // 524,288,000

// ---- Sample conversions: each buffer reaches on_audio_input as floats and as 16-bit samples ----

// Inline so the stream adapters' per-sample loops vectorise.
// Clamped to [-1, 1], scaled by 32767 and truncated toward zero; not-a-number gives 0.
inline std::int16_t f32_to_i16(float x) {
  if (std::isnan(x)) return 0;
  const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  // Within [-32767, 32767] after the clamp, so the 16-bit range limit never bites.
  return static_cast<std::int16_t>(static_cast<std::int32_t>(clamped * 32767.0f));
}
// Divided by 32767, so -32768 gives slightly below -1.
inline float i16_to_f32(std::int16_t s) { return static_cast<float>(s) / 32767.0f; }
// (u - 32768) / 32768.
inline float u16_to_f32(std::uint16_t u) { return static_cast<float>(static_cast<std::int32_t>(u) - 32768) / 32768.0f; }
// u with its top bit flipped, read as signed.
inline std::int16_t u16_to_i16(std::uint16_t u) { return static_cast<std::int16_t>(u ^ 0x8000u); }

// ---- Shared per-recording objects ----

class SilenceDetector {
 public:
  static constexpr float kDefaultThreshold = 0.005f;
  static constexpr std::chrono::seconds kDefaultNoSpeechTimeout{5};

  // `started_at` is taken just before the stream is built.
  SilenceDetector(framework::Clock::time_point started_at, std::chrono::nanoseconds silence_duration,
                  std::chrono::nanoseconds no_speech_timeout = kDefaultNoSpeechTimeout,
                  float threshold = kDefaultThreshold);

  // The command this buffer calls for, if any. Speech is an RMS strictly above the threshold;
  // silence and the no-speech timeout need strictly more than their duration.
  std::optional<RecorderCommand> observe(float rms, framework::Clock::time_point now, bool fast_timeout);

  bool speech_detected() const { return speech_detected_; }
  std::optional<framework::Clock::time_point> last_speech_at() const { return last_speech_at_; }

  // Taken with try_lock by the callback; a busy detector skips the buffer.
  std::mutex mutex;

 private:
  framework::Clock::time_point started_at_;
  std::chrono::nanoseconds silence_duration_;
  std::chrono::nanoseconds no_speech_timeout_;
  std::optional<framework::Clock::time_point> last_speech_at_;
  float threshold_;
  bool speech_detected_ = false;
};

// The recording's 16-bit samples, interleaved by channel, in fixed-size blocks: growing never moves
// what is stored, so appending costs the same after ten minutes as at the start. With provisioning
// on, a helper thread keeps a few blocks allocated and already touched (so their pages are mapped)
// ahead of the audio thread, which then only takes one off a lock-free queue; it allocates a block
// itself only if the helper has fallen behind.
//
// What has been appended is also published, so that another thread (the encoder beside the
// capture) can read it without taking the mutex the audio thread try-locks: blocks never move and
// the block table never reallocates, so a published sample stays where it was written.
class SampleBuffer {
 public:
  static constexpr std::size_t kSamplesPerBlock = 64 * 1024;
  static constexpr std::size_t kMaxBlocks = static_cast<std::size_t>(kMaxRecordingBytes / 2 / kSamplesPerBlock) + 2;
  static constexpr std::size_t kSpareBlocks = 4;  // about 5 s of 48 kHz mono ahead

  // Allocates the block table and `preallocated_blocks` blocks up front.
  explicit SampleBuffer(std::size_t preallocated_blocks = 2, bool provision_ahead = true);
  ~SampleBuffer();
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;

  // Caller holds `mutex`. Takes a new block only when the current one fills.
  void append(std::span<const std::int16_t> samples);
  std::size_t size() const { return size_; }
  // Any thread: how many samples have been appended and may be read with copy_published.
  std::size_t published() const { return published_.load(std::memory_order_acquire); }
  // Any thread: copies the samples [from, to) into `out` (to <= published()); the appending
  // thread may go on meanwhile.
  void copy_published(std::size_t from, std::size_t to, std::int16_t* out) const;
  // Caller holds `mutex`. One contiguous copy, for the recorder after the stream is released.
  std::vector<std::int16_t> to_vector() const;
  // Blocks the appending thread had to allocate itself because no spare was ready.
  std::size_t blocks_allocated_on_append() const { return fallback_allocations_; }

  // Taken with try_lock by the callback; the recorder takes it only after the stream is gone.
  std::mutex mutex;

 private:
  void provision();

  std::vector<std::unique_ptr<std::int16_t[]>> blocks_;
  std::size_t size_ = 0;
  std::atomic<std::size_t> published_{0};
  std::size_t fallback_allocations_ = 0;
  // Spare blocks, owned by the queue until taken; the helper waits on `demand_` for room.
  channel::Receiver<std::int16_t*> spares_;
  channel::Sender<std::int16_t*> spare_sender_;
  std::atomic<std::uint32_t> demand_{0};
  std::atomic<bool> stopping_{false};
  std::thread provisioner_;
};

// The first failure of the recording; set from the audio thread without locking or allocating.
class ErrorSlot {
 public:
  // Keeps `text` (a string with static storage) only if the slot is empty.
  void set_if_empty(const char* text);
  std::optional<std::string> get() const;

 private:
  std::atomic<const char*> text_{nullptr};
};

inline constexpr const char* kBufferLockError = "Failed to acquire audio buffer lock";

// Bytes of 16-bit samples accepted so far. Only the callback writes it while the stream runs.
class ByteCounter {
 public:
  std::uint64_t load() const { return bytes_.load(std::memory_order_acquire); }
  void store(std::uint64_t bytes) { bytes_.store(bytes, std::memory_order_release); }
  // The total the size guard refused (0 if it never fired), for the recorder's report.
  std::uint64_t rejected_total() const { return rejected_.load(std::memory_order_acquire); }
  void set_rejected_total(std::uint64_t bytes) { rejected_.store(bytes, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> rejected_{0};
};

// "Recording size {} bytes ({}MB) exceeds maximum of 500MB", the megabytes with one decimal.
std::string size_limit_message(std::uint64_t total_bytes);

// Everything one recording shares between the recorder thread and the callback.
struct CaptureObjects {
  std::shared_ptr<SilenceDetector> detector;
  std::shared_ptr<level_meter::AudioLevelMeter> meter;
  std::shared_ptr<SampleBuffer> samples;
  std::shared_ptr<ErrorSlot> error;
  std::shared_ptr<ByteCounter> bytes;

  // Detector started now, meter on `level_sender` with `sample_rate_hz / 10` samples per level.
  static CaptureObjects create(level_meter::LevelSender level_sender, std::uint32_t sample_rate_hz,
                               std::chrono::nanoseconds silence_duration);
};

class CaptureCallback {
 public:
  CaptureCallback(CommandSender silence_sender, CommandSender size_guard_sender, CaptureObjects objects,
                  bool fast_timeout);

  // One input buffer in both views (same length, interleaved over all channels). Outputs only
  // through the level channel, the command channel, the sample buffer, the byte counter and the
  // error slot. An empty buffer is ignored.
  void on_audio_input(std::span<const float> floats, std::span<const std::int16_t> samples);

  const CaptureObjects& objects() const { return objects_; }

 private:
  CommandSender silence_sender_;
  CommandSender size_guard_sender_;
  CaptureObjects objects_;
  bool fast_timeout_;
};

// The stream's data callback for each sample type: makes both views of a buffer in scratch space
// and hands them to the capture callback. The scratch space is allocated at construction for
// `expected_samples` and grows only for a larger buffer than any before.
class StreamConverter {
 public:
  explicit StreamConverter(std::shared_ptr<CaptureCallback> callback, std::size_t expected_samples = 8192);

  void on_f32(std::span<const float> data);
  void on_i16(std::span<const std::int16_t> data);
  void on_u16(std::span<const std::uint16_t> data);

 private:
  void ensure(std::size_t n);

  std::shared_ptr<CaptureCallback> callback_;
  std::vector<float> floats_;
  std::vector<std::int16_t> ints_;
};

}  // namespace wexlor::audio::capture
