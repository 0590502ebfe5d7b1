#pragma once
// Audio input: the host's devices, their default input format, and input streams whose buffers
// reach a callback on the audio system's own thread.
//
// Thread affinity: AudioInput and AudioDevice from any thread (each call asks the host afresh).
// A call that asks the host returns in bounded time: a host that does not answer fails it.
// An InputStream is driven from the thread that built it; its data and error callbacks run on
// the audio thread, one call at a time, and never after the stream object has been destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "framework/result.hpp"

namespace framework {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64".
const char* sample_format_name(SampleFormat format);

struct StreamFormat {
  std::uint32_t sample_rate_hz = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;
};

// One buffer of interleaved samples, in the stream's sample type. Valid only during the call.
using InputBuffer = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;

// Audio thread: must not block, allocate or lock anything held for long.
using InputDataCallback = std::function<void(const InputBuffer& buffer)>;
// Audio thread (or the thread the host reports on); the host's error text. A stream whose host
// failed (a device or sound server gone) reports it once and delivers no buffer after that; what
// it delivered before stays delivered.
using InputErrorCallback = std::function<void(const std::string& text)>;

class InputStream {
 public:
  // Releasing the stream stops it; once the destructor has returned no callback runs and none is
  // still running.
  virtual ~InputStream() = default;
  virtual Result<void> start() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The host's name for the device, unchanged; an error when the host cannot give it.
  virtual Result<std::string> name() const = 0;
  // Whether the host reports at least one input configuration; unreadable configurations count
  // as none.
  virtual bool supports_input() const = 0;
  virtual Result<StreamFormat> default_input_format() const = 0;
  // A stream with this rate and channel count and the host's default buffer size. Only I16, U16
  // and F32 samples are offered; the buffers handed to on_data are of that type.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamFormat& format, InputDataCallback on_data,
                                                                  InputErrorCallback on_error) = 0;
};

// The platform's default audio host.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Every device of the host, input or not, in the host's order.
  virtual Result<std::vector<std::shared_ptr<AudioDevice>>> devices() = 0;
  // None when the host has no default input device, or does not answer in time.
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
};

}  // namespace framework
