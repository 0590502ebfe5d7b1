#pragma once
// The audio recorder: one dictation at a time, captured into memory by a recorder thread that
// owns the input stream, and encoded to MP3 while it is captured by a worker beside it that reads
// what the capture callback has stored; the stop encodes what the worker had not reached yet.
//
// Thread affinity: every operation is a blocking call from any thread; the callers serialise them
// through RecorderState's mutex (vocabulary/recorder.hpp). stop_and_get_wav blocks until the recorder
// thread has ended (at most 5 s) plus the end of the encoding. The recorder thread owns the
// stream and the encoding worker; the capture callback runs on the audio system's thread.
//
// Lock order: the handle slot before the level slot; each is held only to read, store or take out
// its slot.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "audio/level_meter.hpp"
#include "framework/audio_input.hpp"
#include "framework/clock.hpp"
#include "framework/result.hpp"

namespace wexlor::audio::recorder {

inline constexpr std::string_view kLogTarget = "wexlor_app_lib::audio::recorder";
inline constexpr std::chrono::seconds kSilenceDuration{3};
inline constexpr std::chrono::seconds kStopTimeout{5};
inline constexpr std::chrono::milliseconds kStopPollInterval{100};
inline constexpr std::chrono::seconds kStartTimeout{5};
inline constexpr char kEndedBeforeStreamText[] = "Recording thread ended before its stream ran";

using capture::RecorderCommand;

enum class StopReason { User = 0, Silence, NoSpeech };

// "User", "Silence", "NoSpeech".
const char* reason_name(StopReason reason);

struct RecordingData {
  std::vector<std::int16_t> samples;  // interleaved by channel, in capture order
  std::uint32_t sample_rate = 0;      // Hz, the device's default rate
  std::uint16_t channels = 0;         // the device's default channel count
  StopReason reason = StopReason::User;
};

struct StopOutcome {
  enum class Kind { StoppedByUser = 0, StoppedBySilence, NoSpeech, Empty };
  Kind kind = Kind::Empty;
  std::vector<std::uint8_t> mp3;  // StoppedByUser and StoppedBySilence only
};

// What a start may add: whether 3 s of silence ends the capture, and a call made on the
// recorder thread once its capture has ended, however it ended (a stop, silence, the no-speech
// timeout, a stream failure), with the reason the capture ended (none when the thread failed).
struct RecordingStartOptions {
  bool stop_on_silence = true;
  std::function<void(std::optional<StopReason>)> on_capture_end;
};

class AudioRecorder {
 public:
  struct Options {
    // How often the stop checks its 5 s limit while it waits for the recorder thread; the wait
    // itself ends as soon as the thread does.
    framework::Clock::duration poll_interval = kStopPollInterval;
    // When set, replaces the wait between two checks (which then only look whether the thread has
    // ended); elapsed time is read from the framework clock. Tests on virtual time move that
    // clock here.
    std::function<void(framework::Clock::duration)> poll_sleep;
  };

  // Both slots empty. The host must outlive every recorder thread (a thread left behind by a
  // stop timeout still releases its stream through it).
  explicit AudioRecorder(framework::AudioInput& input);
  AudioRecorder(framework::AudioInput& input, Options options);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  using StartOptions = RecordingStartOptions;
  // Starts the recorder thread for this device name (none: the default input) and returns once
  // its input stream is running, or with the reason it could not be opened (the thread is then
  // gone and nothing is recording). A stream that neither runs nor fails within kStartTimeout is
  // given up the same way. A thread that ended before its stream ran without a reason of its own
  // (it faulted) answers kEndedBeforeStreamText (ErrorKind::NotRunning). The stream may end right
  // after it began: is_recording tells.
  framework::Result<void> start_recording(std::optional<std::string> device_name, bool fast_timeout,
                                          StartOptions start = RecordingStartOptions());
  // True while a recording's thread is still running.
  bool is_recording();
  // The level channel's receiving end of the current recording, once.
  std::optional<level_meter::LevelReceiver> take_audio_level_receiver();
  // Stops the recording, waits up to 5 s for its thread and encodes what it captured: the outcome
  // carries MP3 bytes, whatever the name says. Without a recording: "Not recording"
  // (ErrorKind::NotRunning).
  framework::Result<StopOutcome> stop_and_get_wav();
  // stop_and_get_wav, answering why the capture ended instead of the audio.
  framework::Result<std::string> stop_recording();

 private:
  struct ThreadResult;
  framework::Result<void> wait_for_stream(std::shared_ptr<ThreadResult> result);
  struct RecordingHandle {
    capture::CommandSender commands;
    std::thread thread;
    std::shared_ptr<ThreadResult> result;
  };

  framework::AudioInput& input_;
  Options options_;
  template <typename T>
  struct Slot {
    std::mutex mutex;
    std::optional<T> value;
  };
  std::shared_ptr<Slot<RecordingHandle>> handle_;
  std::shared_ptr<Slot<level_meter::LevelReceiver>> level_;
};

}  // namespace wexlor::audio::recorder
