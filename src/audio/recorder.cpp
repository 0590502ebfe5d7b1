#include "audio/recorder.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/mp3.hpp"
#include "utils/log.hpp"

namespace wexlor::audio::recorder {

namespace {

using framework::err;

void recorder_info(std::string_view message) { log_info(kLogTarget, message); }

const std::string kRule(38, '=');

// std::mutex does not poison; a lock can still fail, and that failure is reported the same way.
template <typename Fn>
auto with_lock(std::mutex& mutex, Fn fn) -> framework::Result<decltype(fn())> {
  try {
    std::lock_guard lock(mutex);
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::system_error& e) {
    return err(std::string("Failed to acquire lock: ") + e.what());
  }
}

StopReason reason_of(RecorderCommand command) {
  switch (command) {
    case RecorderCommand::SilenceDetected:
      return StopReason::Silence;
    case RecorderCommand::NoSpeechTimeout:
      return StopReason::NoSpeech;
    case RecorderCommand::Stop:
      break;
  }
  return StopReason::User;
}

std::shared_ptr<framework::AudioDevice> choose_device(framework::AudioInput& input,
                                                      const std::optional<std::string>& wanted,
                                                      std::optional<std::string>& failure) {
  if (!wanted) {
    auto device = input.default_input_device();
    if (!device) failure = "No input device available";
    return device;
  }
  auto devices = input.devices();
  if (!devices) {
    failure = "Failed to enumerate input devices: " + devices.error_text();
    return nullptr;
  }
  for (const auto& device : *devices) {
    if (!device->supports_input()) continue;
    auto name = device->name();
    if (name && *name == *wanted) return device;
  }
  log_warn(kLogTarget, "Specified device '" + *wanted + "' not found, falling back to default");
  auto device = input.default_input_device();
  if (!device) failure = "No input device available";
  return device;
}

void log_input_devices(framework::AudioInput& input) {
  recorder_info("Available input devices:");
  auto devices = input.devices();
  if (!devices) return;
  std::size_t number = 0;
  for (const auto& device : *devices) {
    if (!device->supports_input()) continue;
    ++number;
    if (auto name = device->name()) recorder_info("  " + std::to_string(number) + ". " + *name);
  }
}

}  // namespace

// How far the encoding beside the capture got: the encoder (or why it could not be made), the
// samples it took from the start of the recording, and the first encoding failure.
struct EncodeProgress {
  framework::Result<Mp3Encoder> encoder;
  std::size_t encoded = 0;
  std::optional<std::string> failure;
};

// The encoding beside the capture: a worker that takes what the capture callback has published in
// the sample buffer every kEncodeInterval and feeds it to the MP3 encoder, so that a stop only
// encodes the last moments and the flush. It never touches the audio thread's locks.
class CaptureEncoder {
 public:
  static constexpr std::chrono::milliseconds kEncodeInterval{50};

  CaptureEncoder(std::shared_ptr<const capture::SampleBuffer> samples, std::uint32_t sample_rate_hz,
                 std::uint16_t channels)
      : samples_(std::move(samples)), progress_{Mp3Encoder::create(sample_rate_hz, channels), 0, std::nullopt} {
    if (!progress_.encoder) return;
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No worker: the stop encodes the whole recording, as it would have without one.
    }
  }
  ~CaptureEncoder() { halt(); }
  CaptureEncoder(const CaptureEncoder&) = delete;
  CaptureEncoder& operator=(const CaptureEncoder&) = delete;

  // Ends the worker and hands over the encoder with how far it got.
  EncodeProgress stop() {
    halt();
    return std::move(progress_);
  }

 private:
  void halt() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

  void run() {
    std::vector<std::int16_t> scratch;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, kEncodeInterval, [this] { return stopping_; });
      if (stopping_) break;
      lock.unlock();
      encode_published(scratch);
      lock.lock();
    }
  }

  void encode_published(std::vector<std::int16_t>& scratch) {
    if (progress_.failure || !progress_.encoder) return;
    const std::size_t to = samples_->published();
    if (to <= progress_.encoded) return;
    scratch.resize(to - progress_.encoded);
    samples_->copy_published(progress_.encoded, to, scratch.data());
    auto taken = progress_.encoder->encode(scratch);
    if (!taken) {
      progress_.failure = taken.error_text();
      return;
    }
    progress_.encoded += *taken;
  }

  std::shared_ptr<const capture::SampleBuffer> samples_;
  EncodeProgress progress_;  // the worker's alone until stop() has joined it
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread worker_;
};

namespace {

// The recorder thread's body, up to its result.
framework::Result<RecordingData> run_recorder_thread(
    framework::AudioInput& input, level_meter::LevelSender level_sender, capture::CommandSender command_sender,
    capture::CommandReceiver commands, std::optional<std::string> device_name,
    std::chrono::nanoseconds silence_duration, bool fast_timeout, const std::function<void()>& on_stream_started,
    std::optional<EncodeProgress>& encoding) {
  std::optional<std::string> failure;
  auto device = choose_device(input, device_name, failure);
  if (!device) return err(*failure);

  auto name = device->name();
  recorder_info(kRule);
  recorder_info("🎤 AUDIO DEVICE SELECTED: " + (name ? *name : std::string("Unknown")));
  recorder_info(kRule);

  auto format = device->default_input_format();
  if (!format) return format.error();
  recorder_info("Audio config: sample_rate=" + std::to_string(format->sample_rate_hz) + " Hz, channels=" +
                std::to_string(format->channels) + ", format=" + framework::sample_format_name(format->sample_format));
  log_input_devices(input);

  auto objects = capture::CaptureObjects::create(level_sender, format->sample_rate_hz, silence_duration);
  const auto sample_format = format->sample_format;
  if (sample_format != framework::SampleFormat::I16 && sample_format != framework::SampleFormat::U16 &&
      sample_format != framework::SampleFormat::F32) {
    return err(std::string("Unsupported sample format: ") + framework::sample_format_name(sample_format));
  }

  std::optional<RecordingData> data;
  {
    auto callback = std::make_shared<capture::CaptureCallback>(command_sender, command_sender, objects, fast_timeout);
    // Scratch room for a tenth of a second, so ordinary buffers never grow it.
    const std::size_t expected = std::max<std::size_t>(
        8192, static_cast<std::size_t>(format->sample_rate_hz / 10) * std::max<std::uint16_t>(format->channels, 1));
    auto converter = std::make_shared<capture::StreamConverter>(std::move(callback), expected);
    auto on_data = [converter](const framework::InputBuffer& buffer) {
      std::visit(
          [&](auto samples) {
            using T = typename decltype(samples)::value_type;
            if constexpr (std::is_same_v<std::remove_const_t<T>, float>) {
              converter->on_f32(samples);
            } else if constexpr (std::is_same_v<std::remove_const_t<T>, std::int16_t>) {
              converter->on_i16(samples);
            } else {
              converter->on_u16(samples);
            }
          },
          buffer);
    };
    auto on_error = [](const std::string& text) { log_error(kLogTarget, "Stream error: " + text); };
    converter.reset();

    auto stream = device->build_input_stream(*format, std::move(on_data), std::move(on_error));
    if (!stream) return stream.error();
    if (auto started = (*stream)->start(); !started) {
      log_error(kLogTarget, "Failed to start audio stream: " + started.error_text());
      return started.error();
    }
    recorder_info("Audio stream started successfully");
    on_stream_started();
    CaptureEncoder encoder(objects.samples, format->sample_rate_hz, format->channels);

    // The thread's own sender keeps this wait open until a command arrives.
    const auto command = commands.recv();
    const auto reason = reason_of(command.value_or(RecorderCommand::Stop));

    // From here on the capture callback is not called any more.
    stream->reset();
    encoding.emplace(encoder.stop());

    if (auto failed = objects.error->get()) return err(*failed);
    if (const auto refused = objects.bytes->rejected_total(); refused > 0) {
      log_warn(kLogTarget, capture::size_limit_message(refused));
    }
    auto samples = with_lock(objects.samples->mutex, [&] { return objects.samples->to_vector(); });
    if (!samples) return err("Failed to get audio buffer: " + samples.error_text());
    recorder_info("Recording stopped: " + std::to_string(samples->size()) + " samples, reason: " + reason_name(reason));
    data = RecordingData{std::move(*samples), format->sample_rate_hz, format->channels, reason};
  }
  return std::move(*data);
}

// The rest of the encoding at the stop: what the worker beside the capture had not taken yet (all
// of it if the worker could not be started), and the flush. An encoder that could not be made, or
// that failed while capturing, fails the stop with its text, as encoding at the stop would have.
framework::Result<std::vector<std::uint8_t>> finish_mp3(const RecordingData& data,
                                                        std::optional<EncodeProgress>& encoding) {
  const auto started = framework::Clock::now();
  if (!encoding) return encode_mp3(data.samples, data.sample_rate, data.channels);
  if (!encoding->encoder) return encoding->encoder.error();
  if (encoding->failure) return err(*encoding->failure);
  Mp3Encoder& encoder = *encoding->encoder;
  const std::span<const std::int16_t> rest =
      std::span<const std::int16_t>(data.samples).subspan(std::min(encoding->encoded, data.samples.size()));
  if (auto taken = encoder.encode(rest); !taken) return taken.error();
  return encoder.finish(data.samples.size(), started);
}

}  // namespace

const char* reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::User:
      return "User";
    case StopReason::Silence:
      return "Silence";
    case StopReason::NoSpeech:
      return "NoSpeech";
  }
  return "User";
}

struct AudioRecorder::ThreadResult {
  // The start waits on these until the stream runs or the thread has ended; the stop waits on
  // them until the thread has ended.
  std::mutex open_mutex;
  std::condition_variable open_changed;
  bool stream_started = false;
  bool thread_ended = false;

  std::atomic<bool> finished{false};
  bool panicked = false;  // written before finished is set
  std::optional<framework::Result<RecordingData>> result;
  std::optional<EncodeProgress> encoding;  // written before finished is set

  // True once the thread has ended, waiting for that up to `limit`.
  bool wait_for_end(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(open_mutex);
    return open_changed.wait_for(lock, limit, [this] { return thread_ended; });
  }
};

AudioRecorder::AudioRecorder(framework::AudioInput& input) : AudioRecorder(input, Options{}) {}

AudioRecorder::AudioRecorder(framework::AudioInput& input, Options options)
    : input_(input),
      options_(std::move(options)),
      handle_(std::make_shared<Slot<RecordingHandle>>()),
      level_(std::make_shared<Slot<level_meter::LevelReceiver>>()) {}

AudioRecorder::~AudioRecorder() {
  std::optional<RecordingHandle> handle;
  try {
    std::lock_guard lock(handle_->mutex);
    handle = std::exchange(handle_->value, std::nullopt);
  } catch (const std::system_error&) {
    log_error(kLogTarget, "Failed to acquire recording handle lock during drop");
  }
  if (handle) {
    if (auto sent = handle->commands.send(RecorderCommand::Stop); sent != channel::SendError::None) {
      log_warn(kLogTarget, std::string("Failed to send stop signal during drop: ") + channel::describe(sent));
    }
    // The thread ends on its own; nobody waits for it.
    if (handle->thread.joinable()) handle->thread.detach();
  }
  try {
    std::lock_guard lock(level_->mutex);
    level_->value.reset();
  } catch (const std::system_error&) {
    log_error(kLogTarget, "Failed to acquire audio level receiver lock during drop");
  }
}

framework::Result<void> AudioRecorder::start_recording(std::optional<std::string> device_name, bool fast_timeout,
                                                       StartOptions start) {
  recorder_info(std::string("AudioRecorder::start_recording called (in-memory mode, fast_timeout=") +
                (fast_timeout ? "true" : "false") + ")");
  std::shared_ptr<ThreadResult> result;
  try {
    std::lock_guard handle_lock(handle_->mutex);
    if (handle_->value) return err("Already recording");
    try {
      std::lock_guard level_lock(level_->mutex);
      level_->value.reset();
    } catch (const std::system_error&) {
      // A level slot that cannot be locked keeps its old receiver; the store below reports it.
    }

    auto [command_sender, command_receiver] = channel::make_channel<RecorderCommand>(capture::kCommandChannelCapacity);
    auto [level_sender, level_receiver] = channel::make_channel<double>(level_meter::kLevelChannelCapacity);

    result = std::make_shared<ThreadResult>();
    // g++ 12 at -O2 reports the temporary Result moved into the optional below as a delete of a
    // non-heap object (a known false positive of its inliner); the code frees nothing itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
    const auto silence =
        start.stop_on_silence ? std::chrono::nanoseconds(kSilenceDuration) : std::chrono::nanoseconds::max();
    auto body = [&input = input_, result, level_sender = level_sender, thread_sender = command_sender,
                 receiver = std::move(command_receiver), device_name = std::move(device_name), fast_timeout, silence,
                 on_end = std::move(start.on_capture_end)]() mutable {
      const auto signal = [&result](bool started) {
        std::lock_guard lock(result->open_mutex);
        (started ? result->stream_started : result->thread_ended) = true;
        result->open_changed.notify_all();
      };
      try {
        result->result.emplace(run_recorder_thread(
            input, std::move(level_sender), std::move(thread_sender), std::move(receiver), std::move(device_name),
            silence, fast_timeout, [&signal] { signal(true); }, result->encoding));
      } catch (...) {
        result->panicked = true;
      }
      std::optional<StopReason> ended_by;
      if (result->result && *result->result) ended_by = (*result->result)->reason;
      // The channel ends this thread held go with the closure; the result is published last.
      result->finished.store(true, std::memory_order_release);
      signal(false);
      if (on_end) on_end(ended_by);
    };
#pragma GCC diagnostic pop
    level_sender.reset();
    std::thread thread;
    try {
      thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
      return err(std::string("Failed to start the recorder thread: ") + e.what());
    }
    handle_->value.emplace(RecordingHandle{std::move(command_sender), std::move(thread), result});

    std::lock_guard level_lock(level_->mutex);
    level_->value.emplace(std::move(level_receiver));
  } catch (const std::system_error& e) {
    return err(std::string("Failed to acquire lock: ") + e.what());
  }
  return wait_for_stream(std::move(result));
}

// Outside the handle lock: is_recording answers meanwhile. The callers' RecorderState mutex keeps
// other starts and stops out.
framework::Result<void> AudioRecorder::wait_for_stream(std::shared_ptr<ThreadResult> result) {
  bool started = false;
  {
    std::unique_lock lock(result->open_mutex);
    result->open_changed.wait_for(lock, kStartTimeout, [&] { return result->stream_started || result->thread_ended; });
    started = result->stream_started;
  }
  if (started) return {};
  // The thread failed to open the stream (its result says why), ended without a reason of its
  // own, or is still trying: either way nothing records, and the slot is emptied for the next
  // start.
  const bool ended = result->finished.load(std::memory_order_acquire);
  auto outcome = stop_and_get_wav();
  if (!ended) return err("The microphone did not start within " + std::to_string(kStartTimeout.count()) + " s");
  if (!outcome && !outcome.error().is(framework::ErrorKind::Panicked)) return outcome.error();
  log_error(kLogTarget, std::string(kEndedBeforeStreamText) + (outcome ? "" : ": " + outcome.error_text()));
  return err(framework::ErrorKind::NotRunning, kEndedBeforeStreamText);
}

bool AudioRecorder::is_recording() {
  auto answer = with_lock(handle_->mutex, [&] {
    return handle_->value.has_value() && !handle_->value->result->finished.load(std::memory_order_acquire);
  });
  return answer && *answer;
}

std::optional<level_meter::LevelReceiver> AudioRecorder::take_audio_level_receiver() {
  try {
    std::lock_guard lock(level_->mutex);
    return std::exchange(level_->value, std::nullopt);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

framework::Result<StopOutcome> AudioRecorder::stop_and_get_wav() {
  auto taken = with_lock(handle_->mutex, [&] { return std::exchange(handle_->value, std::nullopt); });
  if (!taken) return taken.error();
  try {
    std::lock_guard lock(level_->mutex);
    level_->value.reset();
  } catch (const std::system_error&) {
    // Passed over: the receiver goes with the next start.
  }
  if (!*taken) return err(framework::ErrorKind::NotRunning, "Not recording");
  RecordingHandle handle = std::move(**taken);

  (void)handle.commands.send(RecorderCommand::Stop);
  handle.commands.reset();

  // The limit is checked every interval; in between, the wait ends as soon as the thread does.
  const auto started = framework::Clock::now();
  for (;;) {
    if (framework::Clock::now() - started >= kStopTimeout) {
      handle.thread.detach();
      return err("Recording thread failed to stop within timeout");
    }
    if (options_.poll_sleep) {
      if (handle.result->finished.load(std::memory_order_acquire)) break;
      options_.poll_sleep(options_.poll_interval);
    } else if (handle.result->wait_for_end(options_.poll_interval)) {
      break;
    }
  }
  handle.thread.join();
  if (handle.result->panicked || !handle.result->result) {
    return err(framework::ErrorKind::Panicked, "Recording thread panicked");
  }
  auto& result = *handle.result->result;
  if (!result) return result.error();
  RecordingData& data = result.value();

  if (data.reason == StopReason::NoSpeech) {
    recorder_info("Recording cancelled: no speech detected within timeout");
    return StopOutcome{StopOutcome::Kind::NoSpeech, {}};
  }
  if (data.samples.empty()) return StopOutcome{StopOutcome::Kind::Empty, {}};
  auto mp3 = finish_mp3(data, handle.result->encoding);
  if (!mp3) return mp3.error();
  return StopOutcome{
      data.reason == StopReason::Silence ? StopOutcome::Kind::StoppedBySilence : StopOutcome::Kind::StoppedByUser,
      std::move(*mp3)};
}

framework::Result<std::string> AudioRecorder::stop_recording() {
  auto outcome = stop_and_get_wav();
  if (!outcome) return outcome.error();
  switch (outcome->kind) {
    case StopOutcome::Kind::StoppedByUser:
      return std::string("Recording stopped by user");
    case StopOutcome::Kind::StoppedBySilence:
      return std::string("Recording stopped due to silence");
    case StopOutcome::Kind::NoSpeech:
      return std::string("Recording cancelled: no speech detected");
    case StopOutcome::Kind::Empty:
      break;
  }
  return std::string("Recording was empty");
}

}  // namespace wexlor::audio::recorder
