// Cost of the capture callback per 10 ms buffer at 48 kHz mono, at the start of a recording and
// ten minutes into it, and the heap allocations the audio thread makes per callback.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "audio/channel.hpp"
#include "audio/level_meter.hpp"

namespace {

// Allocations are counted only on the thread that plays the audio thread.
std::atomic<std::uint64_t> g_allocations{0};
thread_local bool t_counting = false;

}  // namespace

void* operator new(std::size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
namespace capture = wexlor::audio::capture;
namespace channel = wexlor::audio::channel;
namespace level_meter = wexlor::audio::level_meter;

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kBufferSamples = kRate / 100;  // 10 ms, mono
constexpr std::size_t kTenMinutes = std::size_t{kRate} * 600;

// One recording as the recorder builds it, with a reader draining the level channel like the
// forwarder does and the command channel left unread like the waiting recorder thread.
struct Recording {
  explicit Recording(std::size_t prefill_samples) {
    auto [level_tx, level_rx] = channel::make_channel<double>(level_meter::kLevelChannelCapacity);
    auto [command_tx, command_rx] = channel::make_channel<capture::RecorderCommand>(capture::kCommandChannelCapacity);
    commands = std::move(command_rx);
    auto objects = capture::CaptureObjects::create(std::move(level_tx), kRate, 3s);
    callback = std::make_unique<capture::CaptureCallback>(command_tx, command_tx, objects, false);
    reader = std::thread([rx = std::move(level_rx)]() mutable {
      while (rx.recv()) {
      }
    });
    std::vector<std::int16_t> chunk(kRate, 1000);
    for (std::size_t done = 0; done < prefill_samples; done += chunk.size()) {
      std::lock_guard lock(objects.samples->mutex);
      objects.samples->append(chunk);
    }
    objects.bytes->store(2 * static_cast<std::uint64_t>(prefill_samples));
  }
  ~Recording() {
    callback.reset();  // drops the meter's level sender, which ends the reader
    reader.join();
  }

  capture::CommandReceiver commands;
  std::unique_ptr<capture::CaptureCallback> callback;
  std::thread reader;
};

struct Signal {
  Signal() : floats(kBufferSamples), ints(kBufferSamples) {
    for (std::size_t i = 0; i < kBufferSamples; ++i) {
      floats[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / kRate);
      ints[i] = capture::f32_to_i16(floats[i]);
    }
  }
  std::vector<float> floats;
  std::vector<std::int16_t> ints;
};

// A fresh recording every minute of audio keeps the run between `prefill` and `prefill` + 1 min.
void run(benchmark::State& state, std::size_t prefill_samples) {
  constexpr std::size_t kCallsPerRecording = 6000;
  const Signal signal;
  auto recording = std::make_unique<Recording>(prefill_samples);
  std::size_t calls = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    if (calls == kCallsPerRecording) {
      state.PauseTiming();
      recording = std::make_unique<Recording>(prefill_samples);
      calls = 0;
      state.ResumeTiming();
    }
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    t_counting = true;
    recording->callback->on_audio_input(signal.floats, signal.ints);
    t_counting = false;
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    ++calls;
  }
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.counters["audio_x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
}

void BM_OnAudioInput_Start(benchmark::State& state) { run(state, 0); }
void BM_OnAudioInput_After10Minutes(benchmark::State& state) { run(state, kTenMinutes); }

// The whole data callback of a 32-bit float stream: both views made, then on_audio_input. One
// minute of buffers, so the recording stays near ten minutes long.
void BM_StreamConverterF32_After10Minutes(benchmark::State& state) {
  const Signal signal;
  Recording recording(kTenMinutes);
  auto callback = std::shared_ptr<capture::CaptureCallback>(std::move(recording.callback));
  capture::StreamConverter converter(callback);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    t_counting = true;
    converter.on_f32(signal.floats);
    t_counting = false;
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

// Allocations only, ten minutes in: the helper that prepares sample blocks ahead needs real time
// to do so, and the timed runs above go thousands of times faster than the audio would arrive,
// so here every buffer is followed by a pause (not timed) of 100 µs, still 100 times real time.
void BM_SteadyStateAllocations_Paced(benchmark::State& state) {
  const Signal signal;
  Recording recording(kTenMinutes);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    t_counting = true;
    recording.callback->on_audio_input(signal.floats, signal.ints);
    t_counting = false;
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    state.PauseTiming();
    std::this_thread::sleep_for(100us);
    state.ResumeTiming();
  }
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.counters["allocs_total"] = benchmark::Counter(static_cast<double>(allocations));
}

}  // namespace

BENCHMARK(BM_OnAudioInput_Start);
BENCHMARK(BM_OnAudioInput_After10Minutes);
BENCHMARK(BM_StreamConverterF32_After10Minutes)->Iterations(6000);
BENCHMARK(BM_SteadyStateAllocations_Paced)->Iterations(6000);

BENCHMARK_MAIN();
