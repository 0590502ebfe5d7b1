// Stop → upload: how long the recorder's stop keeps the dictation waiting before the MP3 can be
// handed to the upload, on a real sound server, for recordings of several lengths. Beside it, in
// the same run and on the same device:
//   release        the floor of the wait: a bare input stream on the same device, released as
//                  long after its first buffer as the recording lasts, timed from the release
//                  call until it has returned
//   tail encode    the floor of the encoding: the encoder fed the whole recording but its last
//                  10 ms, then timed over those 10 ms and the flush
//   whole encode   the whole recording encoded at once, which the stop used to do after the
//                  capture had ended
//   polling stop   the same stop with the wait replaced by plain 100 ms sleeps between checks,
//                  which is how the stop waited before (its encoding is the current one)
// The figure to read is stop against release + tail encode; "before" is polling stop + whole
// encode.
//
// Run under the desktop rig with its sound server:
//   RIG_PULSEAUDIO=1 tests/desktop/rig.sh build/ci/bench/bench_stop_to_upload [ROUNDS [SECONDS,...]]
// ROUNDS (default 5) recordings of each length; the lengths default to 0.5, 5 and 20 s.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/mp3.hpp"
#include "audio/recorder.hpp"
#include "audio_backend.hpp"
#include "framework/audio_input.hpp"
#include "timing.hpp"

namespace {

using wexlor::bench::Clock;
using wexlor::bench::ms_between;
using wexlor::bench::print_summary;
namespace recorder = wexlor::audio::recorder;

std::vector<std::int16_t> speech_like(std::uint32_t rate_hz, std::uint16_t channels, double seconds) {
  const auto count = static_cast<std::size_t>(seconds * rate_hz) * channels;
  std::vector<std::int16_t> out(count);
  double phase = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i / channels) / rate_hz;
    phase += 2 * std::numbers::pi * (140.0 + 40.0 * std::sin(2 * std::numbers::pi * 0.4 * t)) / rate_hz / channels;
    double voiced = 0.0;
    for (int h = 1; h <= 8; ++h) voiced += std::sin(h * phase) / h;
    out[i] = static_cast<std::int16_t>(6000.0 * std::max(0.0, std::sin(2 * std::numbers::pi * 3.7 * t)) * voiced);
  }
  return out;
}

// The host with a flag raised by the first buffer of each stream: a recording's length counts from
// its first buffer, since a sound server that has been idle delivers it up to 1-2 s late, and a
// stream released before it has arrived waits for it.
struct FirstBuffer {
  std::atomic<bool> arrived{false};
  bool wait(std::chrono::seconds limit = std::chrono::seconds(10)) const {
    const auto until = Clock::now() + limit;
    while (!arrived.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return arrived.load();
  }
};

class MarkedDevice final : public framework::AudioDevice {
 public:
  MarkedDevice(std::shared_ptr<framework::AudioDevice> inner, FirstBuffer& mark)
      : inner_(std::move(inner)), mark_(mark) {}
  framework::Result<std::string> name() const override { return inner_->name(); }
  bool supports_input() const override { return inner_->supports_input(); }
  framework::Result<framework::StreamFormat> default_input_format() const override {
    return inner_->default_input_format();
  }
  framework::Result<std::unique_ptr<framework::InputStream>> build_input_stream(
      const framework::StreamFormat& format, framework::InputDataCallback on_data,
      framework::InputErrorCallback on_error) override {
    mark_.arrived = false;
    auto* mark = &mark_;
    return inner_->build_input_stream(
        format,
        [mark, on_data = std::move(on_data)](const framework::InputBuffer& buffer) {
          on_data(buffer);
          mark->arrived.store(true);
        },
        std::move(on_error));
  }

 private:
  std::shared_ptr<framework::AudioDevice> inner_;
  FirstBuffer& mark_;
};

class MarkedInput final : public framework::AudioInput {
 public:
  MarkedInput(framework::AudioInput& inner, FirstBuffer& mark) : inner_(inner), mark_(mark) {}
  framework::Result<std::vector<std::shared_ptr<framework::AudioDevice>>> devices() override {
    auto listed = inner_.devices();
    if (!listed) return listed;
    for (auto& device : *listed) device = std::make_shared<MarkedDevice>(device, mark_);
    return listed;
  }
  std::shared_ptr<framework::AudioDevice> default_input_device() override {
    auto device = inner_.default_input_device();
    return device ? std::make_shared<MarkedDevice>(device, mark_) : nullptr;
  }

 private:
  framework::AudioInput& inner_;
  FirstBuffer& mark_;
};

// One recording of `seconds` of audio through the recorder; answers the stop's duration in ms.
std::optional<double> timed_stop(framework::AudioInput& host, double seconds, bool polling) {
  FirstBuffer first;
  MarkedInput input(host, first);
  recorder::AudioRecorder::Options options;
  if (polling) {
    options.poll_sleep = [](framework::Clock::duration d) { std::this_thread::sleep_for(d); };
  }
  recorder::AudioRecorder rec(input, options);
  if (auto started = rec.start_recording(std::nullopt, false); !started) {
    std::fprintf(stderr, "start failed: %s\n", started.error_text().c_str());
    return std::nullopt;
  }
  if (!first.wait()) std::fprintf(stderr, "no buffer within 10 s\n");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto before = Clock::now();
  auto outcome = rec.stop_and_get_wav();
  const double ms = ms_between(before, Clock::now());
  if (!outcome || outcome->kind != recorder::StopOutcome::Kind::StoppedByUser) {
    std::fprintf(stderr, "stop failed: %s\n", outcome ? "no audio" : outcome.error_text().c_str());
    return std::nullopt;
  }
  return ms;
}

// A bare stream on the default device, run as long as the recording and released; answers the
// release in ms.
std::optional<double> timed_release(framework::AudioInput& input, double seconds) {
  auto device = input.default_input_device();
  if (!device) return std::nullopt;
  auto format = device->default_input_format();
  if (!format) return std::nullopt;
  FirstBuffer first;
  auto stream = device->build_input_stream(
      *format, [&first](const framework::InputBuffer&) { first.arrived.store(true); }, [](const std::string&) {});
  if (!stream || !(*stream)->start()) return std::nullopt;
  if (!first.wait()) std::fprintf(stderr, "no buffer within 10 s\n");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto before = Clock::now();
  stream->reset();
  return ms_between(before, Clock::now());
}

double timed_tail_encode(const std::vector<std::int16_t>& samples, std::uint32_t rate_hz, std::uint16_t channels) {
  auto encoder = recorder::Mp3Encoder::create(rate_hz, channels);
  const std::size_t tail = static_cast<std::size_t>(rate_hz / 100) * channels;
  const std::size_t head = samples.size() - std::min(tail, samples.size());
  std::size_t taken = *encoder->encode(std::span(samples).first(head));
  const auto before = Clock::now();
  taken += *encoder->encode(std::span(samples).subspan(taken));
  auto mp3 = encoder->finish(samples.size(), framework::Clock::now());
  const double ms = ms_between(before, Clock::now());
  return mp3.ok() && taken > 0 ? ms : -1.0;
}

double timed_whole_encode(const std::vector<std::int16_t>& samples, std::uint32_t rate_hz, std::uint16_t channels) {
  const auto before = Clock::now();
  auto mp3 = recorder::encode_mp3(samples, rate_hz, channels);
  return mp3.ok() ? ms_between(before, Clock::now()) : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> lengths{0.5, 5.0, 20.0};
  if (argc > 2) {
    lengths.clear();
    for (const char* at = argv[2]; *at != '\0';) {
      char* end = nullptr;
      const double seconds = std::strtod(at, &end);
      if (end == at || seconds <= 0) {
        std::fprintf(stderr, "lengths are seconds separated by commas: %s\n", argv[2]);
        return 2;
      }
      lengths.push_back(seconds);
      at = *end == ',' ? end + 1 : end;
    }
  }
  auto input = framework::linux_backend::make_rtaudio_input();
  auto device = input->default_input_device();
  if (!device) {
    std::fprintf(stderr, "no input device: run under tests/desktop/rig.sh with RIG_PULSEAUDIO=1\n");
    return 2;
  }
  const auto format = device->default_input_format();
  if (!format) {
    std::fprintf(stderr, "no input format: %s\n", format.error_text().c_str());
    return 2;
  }
  std::printf("device: %s, %u Hz, %u channel(s)\n", device->name().value_or("?").c_str(), format->sample_rate_hz,
              format->channels);
  // Warm the sound server's first-stream costs out of the figures.
  (void)timed_stop(*input, 0.3, false);

  for (const double seconds : lengths) {
    const int n = rounds;
    std::vector<double> stop, polling, release, tail, whole;
    const auto samples = speech_like(format->sample_rate_hz, format->channels, seconds);
    for (int i = 0; i < n; ++i) {
      if (auto ms = timed_stop(*input, seconds, false)) stop.push_back(*ms);
      if (auto ms = timed_stop(*input, seconds, true)) polling.push_back(*ms);
      if (auto ms = timed_release(*input, seconds)) release.push_back(*ms);
      tail.push_back(timed_tail_encode(samples, format->sample_rate_hz, format->channels));
      whole.push_back(timed_whole_encode(samples, format->sample_rate_hz, format->channels));
    }
    std::printf("-- %.1f s recording\n", seconds);
    print_summary("stop (now)", stop);
    print_summary("floor: stream release", release);
    print_summary("floor: tail encode (10 ms + flush)", tail);
    print_summary("polling stop (before's wait)", polling);
    print_summary("whole encode (before's encoding)", whole);
    const double floor = wexlor::bench::percentile(release, 50) + wexlor::bench::percentile(tail, 50);
    const double before = wexlor::bench::percentile(polling, 50) - wexlor::bench::percentile(tail, 50) +
                          wexlor::bench::percentile(whole, 50);
    std::printf(
        "stop median %.1f ms against floor %.1f ms (release + tail encode); before about %.1f ms "
        "(polling stop - tail + whole encode); goal <= 15 ms\n",
        wexlor::bench::percentile(stop, 50), floor, before);
  }
  return 0;
}
