/*
 * Turns each input buffer of a recording into level updates, stop commands and stored samples. A
 * StreamConverter method makes the missing float or 16-bit view and calls on_audio_input, which
 * feeds the meter, then the silence detector, then checks the byte limit and appends last. Locks
 * on that path are tried, not waited for, so a busy one costs that step its buffer. A helper
 * thread passes spare blocks to SampleBuffer through a channel, and published_ tells readers
 * without the mutex how far they may copy.
 */
#include "audio/capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace wexlor::audio::capture {

// ---- SilenceDetector ----

SilenceDetector::SilenceDetector(framework::Clock::time_point started_at, std::chrono::nanoseconds silence_duration,
                                 std::chrono::nanoseconds no_speech_timeout, float threshold)
    : started_at_(started_at),
      silence_duration_(silence_duration),
      no_speech_timeout_(no_speech_timeout),
      threshold_(threshold) {}

// Once speech has been heard, the no-speech timeout can no longer fire. With a silence duration of
// 2 s and the last loud buffer at 10 s, a quiet buffer at 12 s gives nothing and one at 12.1 s
// gives SilenceDetected, as does each quiet one after it.
std::optional<RecorderCommand> SilenceDetector::observe(float rms, framework::Clock::time_point now,
                                                        bool fast_timeout) {
  if (rms > threshold_) {
    speech_detected_ = true;
    last_speech_at_ = now;
    return std::nullopt;
  }
  if (speech_detected_) {
    if (now - *last_speech_at_ > silence_duration_) return RecorderCommand::SilenceDetected;
    return std::nullopt;
  }
  if (fast_timeout && now - started_at_ > no_speech_timeout_) return RecorderCommand::NoSpeechTimeout;
  return std::nullopt;
}

// ---- SampleBuffer ----

namespace {

// Zeroed on allocation, so every page is mapped before the audio thread writes to it.
std::unique_ptr<std::int16_t[]> touched_block() {
  return std::make_unique<std::int16_t[]>(SampleBuffer::kSamplesPerBlock);
}

}  // namespace

SampleBuffer::SampleBuffer(std::size_t preallocated_blocks, bool provision_ahead) {
  // Reserves 4,002 entries by default (262,144,000 samples / 65,536, plus 2), so adding a block
  // leaves the table where copy_published reads it without the mutex.
  blocks_.reserve(std::max(kMaxBlocks, preallocated_blocks));
  for (std::size_t i = 0; i < preallocated_blocks; ++i) blocks_.push_back(touched_block());
  if (provision_ahead) {
    auto [sender, receiver] = channel::make_channel<std::int16_t*>(kSpareBlocks);
    spare_sender_ = std::move(sender);
    spares_ = std::move(receiver);
    // Started last, because provision() uses the sender put in place above.
    provisioner_ = std::thread([this] { provision(); });
  }
}

SampleBuffer::~SampleBuffer() {
  if (provisioner_.joinable()) {
    stopping_.store(true, std::memory_order_release);
    // The changed count ends the helper's wait, and stopping_ is already set when it looks again.
    // The join must come before the drain, or the helper could still queue a block.
    demand_.fetch_add(1, std::memory_order_release);
    demand_.notify_one();
    provisioner_.join();
  }
  while (auto spare = spares_.try_recv()) delete[] * spare;
}

void SampleBuffer::provision() {
  std::unique_ptr<std::int16_t[]> pending;
  for (;;) {
    // Read before the queue is filled: a block taken meanwhile changes demand_, so the wait below
    // returns at once instead of missing it.
    const std::uint32_t seen = demand_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return;
    // Fill the queue; the block a full queue refused waits for the next round.
    for (;;) {
      if (!pending) pending = touched_block();
      // The queue carries raw pointers, so pending gives up ownership only after a successful
      // send.
      if (spare_sender_.send(pending.get()) != channel::SendError::None) break;
      (void)pending.release();
    }
    demand_.wait(seen, std::memory_order_acquire);
  }
}

void SampleBuffer::append(std::span<const std::int16_t> samples) {
  while (!samples.empty()) {
    // With size_ at 65,000, 1,000 new samples put 536 at the end of block 0 and 464 at the start
    // of block 1.
    const std::size_t block = size_ / kSamplesPerBlock;
    const std::size_t offset = size_ % kSamplesPerBlock;
    if (block == blocks_.size()) {
      if (auto spare = spares_.try_recv()) {
        blocks_.emplace_back(*spare);
        demand_.fetch_add(1, std::memory_order_release);
        demand_.notify_one();
      } else {
        ++fallback_allocations_;
        blocks_.push_back(std::make_unique_for_overwrite<std::int16_t[]>(kSamplesPerBlock));
      }
    }
    const std::size_t n = std::min(samples.size(), kSamplesPerBlock - offset);
    std::memcpy(blocks_[block].get() + offset, samples.data(), n * sizeof(std::int16_t));
    size_ += n;
    samples = samples.subspan(n);
  }
  // Stored after the copies and any new table entry, so a reader that sees this count through
  // published() also sees the data behind it.
  published_.store(size_, std::memory_order_release);
}

void SampleBuffer::copy_published(std::size_t from, std::size_t to, std::int16_t* out) const {
  // Only the table's start is read here, never its end, which the appending thread moves.
  const std::unique_ptr<std::int16_t[]>* table = blocks_.data();
  while (from < to) {
    const std::size_t block = from / kSamplesPerBlock;
    const std::size_t offset = from % kSamplesPerBlock;
    const std::size_t n = std::min(to - from, kSamplesPerBlock - offset);
    std::memcpy(out, table[block].get() + offset, n * sizeof(std::int16_t));
    out += n;
    from += n;
  }
}

std::vector<std::int16_t> SampleBuffer::to_vector() const {
  std::vector<std::int16_t> out(size_);
  std::size_t copied = 0;
  for (std::size_t block = 0; copied < size_; ++block) {
    // The last block is usually partly filled: 70,000 samples copy as 65,536 and then 4,464.
    const std::size_t n = std::min(kSamplesPerBlock, size_ - copied);
    std::memcpy(out.data() + copied, blocks_[block].get(), n * sizeof(std::int16_t));
    copied += n;
  }
  return out;
}

// ---- ErrorSlot, sizes ----

void ErrorSlot::set_if_empty(const char* text) {
  const char* expected = nullptr;
  // The exchange succeeds only while the slot is null, so the first error stays and later ones are
  // dropped.
  text_.compare_exchange_strong(expected, text, std::memory_order_acq_rel);
}

std::optional<std::string> ErrorSlot::get() const {
  const char* text = text_.load(std::memory_order_acquire);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

std::string size_limit_message(std::uint64_t total_bytes) {
  char text[128];
  // A total of 524,288,002 bytes prints as 500.0MB, and even the largest 64-bit total fits in the
  // array.
  std::snprintf(text, sizeof text, "Recording size %llu bytes (%.1fMB) exceeds maximum of 500MB",
                static_cast<unsigned long long>(total_bytes), static_cast<double>(total_bytes) / 1048576.0);
  return text;
}

CaptureObjects CaptureObjects::create(level_meter::LevelSender level_sender, std::uint32_t sample_rate_hz,
                                      std::chrono::nanoseconds silence_duration) {
  CaptureObjects objects;
  // The no-speech timeout counts from here, with the detector's default timeout and threshold.
  objects.detector = std::make_shared<SilenceDetector>(framework::Clock::now(), silence_duration);
  objects.meter = std::make_shared<level_meter::AudioLevelMeter>(std::move(level_sender), sample_rate_hz);
  objects.samples = std::make_shared<SampleBuffer>();
  objects.error = std::make_shared<ErrorSlot>();
  objects.bytes = std::make_shared<ByteCounter>();
  return objects;
}

// ---- CaptureCallback ----

CaptureCallback::CaptureCallback(CommandSender silence_sender, CommandSender size_guard_sender, CaptureObjects objects,
                                 bool fast_timeout)
    : silence_sender_(std::move(silence_sender)),
      size_guard_sender_(std::move(size_guard_sender)),
      objects_(std::move(objects)),
      fast_timeout_(fast_timeout) {}

void CaptureCallback::on_audio_input(std::span<const float> floats, std::span<const std::int16_t> samples) {
  // An empty buffer has no level (0/0) and nothing to store.
  if (floats.empty() && samples.empty()) return;

  float rms = 0.0f;
  if (!floats.empty()) {
    float sum = 0.0f;
    for (const float x : floats) sum += x * x;
    // Root mean square over all channels together: samples 0.6 and 0.8 give sqrt(1.0 / 2), about
    // 0.707.
    rms = std::sqrt(sum / static_cast<float>(floats.size()));
  }

  if (!floats.empty()) {
    level_meter::AudioLevelMeter& meter = *objects_.meter;
    std::unique_lock lock(meter.mutex, std::try_to_lock);
    if (lock.owns_lock()) meter.update(rms, floats.size());
  }

  if (!floats.empty()) {
    SilenceDetector& detector = *objects_.detector;
    std::unique_lock lock(detector.mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      if (const auto command = detector.observe(rms, framework::Clock::now(), fast_timeout_)) {
        (void)silence_sender_.send(*command);
      }
    }
  }

  ByteCounter& bytes = *objects_.bytes;
  // Two bytes per sample. A total of exactly kMaxRecordingBytes is accepted; a buffer that would
  // pass it is refused whole and leaves the count unchanged.
  const std::uint64_t new_total = bytes.load() + 2 * static_cast<std::uint64_t>(samples.size());
  if (new_total > kMaxRecordingBytes) {
    // Stored before Stop is sent, so the thread that receives this command can already read the
    // total.
    bytes.set_rejected_total(new_total);
    (void)size_guard_sender_.send(RecorderCommand::Stop);
    return;
  }
  bytes.store(new_total);

  SampleBuffer& buffer = *objects_.samples;
  std::unique_lock lock(buffer.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    objects_.error->set_if_empty(kBufferLockError);
    return;
  }
  buffer.append(samples);
}

// ---- StreamConverter ----

StreamConverter::StreamConverter(std::shared_ptr<CaptureCallback> callback, std::size_t expected_samples)
    : callback_(std::move(callback)) {
  ensure(expected_samples);
}

// Only grows, so the scratch vectors may be longer than the current buffer. Callers therefore pass
// spans of data.size(), or old samples would follow the new ones.
void StreamConverter::ensure(std::size_t n) {
  if (floats_.size() < n) floats_.resize(n);
  if (ints_.size() < n) ints_.resize(n);
}

void StreamConverter::on_f32(std::span<const float> data) {
  ensure(data.size());
  std::int16_t* ints = ints_.data();
  // Truncation makes 0.5 (16383.5 after scaling) 16383.
  for (std::size_t i = 0; i < data.size(); ++i) ints[i] = f32_to_i16(data[i]);
  callback_->on_audio_input(data, std::span<const std::int16_t>(ints, data.size()));
}

void StreamConverter::on_i16(std::span<const std::int16_t> data) {
  ensure(data.size());
  float* floats = floats_.data();
  for (std::size_t i = 0; i < data.size(); ++i) floats[i] = i16_to_f32(data[i]);
  callback_->on_audio_input(std::span<const float>(floats, data.size()), data);
}

// Neither view can be the input itself, so both are filled: 32768 becomes 0.0 and 0, while 0
// becomes -1.0 and -32768.
void StreamConverter::on_u16(std::span<const std::uint16_t> data) {
  ensure(data.size());
  float* floats = floats_.data();
  std::int16_t* ints = ints_.data();
  for (std::size_t i = 0; i < data.size(); ++i) {
    floats[i] = u16_to_f32(data[i]);
    ints[i] = u16_to_i16(data[i]);
  }
  callback_->on_audio_input(std::span<const float>(floats, data.size()),
                            std::span<const std::int16_t>(ints, data.size()));
}

}  // namespace wexlor::audio::capture
