#pragma once
// The sim backend's audio host: devices a test declares, and a feed that hands buffers to the
// running input stream on a simulated audio thread. Reached through SimPlatform::audio_input().
//
// Thread affinity: AudioInput members from any thread; the controls from the test's thread.
// feed() and report_error() block until the callback has returned on the audio thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/audio_input.hpp"

namespace framework::sim {

struct SimAudioDeviceSpec {
  std::optional<std::string> name;  // none: the host cannot read the name
  bool input = true;                // false: an output-only device
  bool configs_unreadable = false;  // its configurations cannot be read (so it offers no input)
  StreamFormat format{48'000, 1, SampleFormat::F32};
  std::optional<std::string> format_error;  // default_input_format() fails with this text
  std::optional<std::string> build_error;   // build_input_stream() fails with this text
  std::optional<std::string> start_error;   // InputStream::start() fails with this text
};

class SimAudioInput final : public AudioInput {
 public:
  SimAudioInput();
  ~SimAudioInput() override;
  SimAudioInput(const SimAudioInput&) = delete;
  SimAudioInput& operator=(const SimAudioInput&) = delete;

  Result<std::vector<std::shared_ptr<AudioDevice>>> devices() override;
  std::shared_ptr<AudioDevice> default_input_device() override;

  // ---- controls ----
  // Replaces the host's devices; default_input indexes them (none: no default input device).
  // The starting host has one mono 48 kHz F32 input "Sim Microphone", its default.
  void set_devices(std::vector<SimAudioDeviceSpec> devices, std::optional<std::size_t> default_input = 0);
  // Makes devices() fail with this text (none: succeed again).
  void fail_listing(std::optional<std::string> text);

  // Waits in real time for a started stream; false when none started within the timeout.
  bool wait_for_running_stream(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool has_running_stream() const;
  // Waits in real time until no stream is alive (built and not yet released).
  bool wait_for_no_stream(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Moves the virtual clock forward by the buffer's length (samples / channels / rate of the
  // running stream), then delivers it on the audio thread. False (and nothing happens) when no
  // stream runs or its sample type differs.
  bool feed(std::span<const std::int16_t> samples);
  bool feed(std::span<const std::uint16_t> samples);
  bool feed(std::span<const float> samples);
  // Reports a host error to the running stream's error callback on the audio thread.
  bool report_error(const std::string& text);

  // While held, releasing a stream blocks (a stream that does not stop).
  void hold_release(bool hold);

  // The device name (or none when unreadable) and format of each stream built, in order.
  struct BuiltStream {
    std::optional<std::string> device_name;
    StreamFormat format;
  };
  std::vector<BuiltStream> streams_built() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace framework::sim
