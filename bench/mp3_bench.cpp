// MP3 encoding speed, in multiples of real time, for a minute of speech-like mono audio, beside the
// reference command-line encoder given the same samples and settings in the same run.
//
// The command-line encoder gets the mono signal duplicated into two channels (raw 16-bit
// little-endian), 48 kbit/s CBR, quality 5, and picks its own channel mode and output rate, as the
// in-process encoder does. Its time includes process start and file I/O, which is what a caller
// shelling out to it would pay.
//
// Counters: x_realtime (audio seconds encoded per wall-clock second), mp3_bytes, and on the
// in-process rows speed_vs_cli (its speed divided by the command-line encoder's at the same rate).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/mp3.hpp"

extern char** environ;

namespace {

constexpr double kAudioSeconds = 60.0;
constexpr const char* kCliPath = "/usr/bin/lame";

// Voiced-speech stand-in: harmonics of a gliding pitch, a syllable-rate envelope with pauses, and
// breath noise.
std::vector<std::int16_t> speech_like(std::uint32_t rate_hz) {
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 250.0);
  const auto count = static_cast<std::size_t>(kAudioSeconds * rate_hz);
  std::vector<std::int16_t> out(count);
  double phase = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate_hz;
    const double pitch_hz =
        140.0 + 50.0 * std::sin(2 * std::numbers::pi * 0.3 * t) + 15.0 * std::sin(2 * std::numbers::pi * 2.1 * t);
    phase += 2 * std::numbers::pi * pitch_hz / rate_hz;
    double voiced = 0.0;
    for (int h = 1; h <= 12; ++h) {
      const double formant =
          std::exp(-std::pow((h * pitch_hz - 700.0 - 300.0 * std::sin(2 * std::numbers::pi * 3.0 * t)) / 600.0, 2));
      voiced += (0.3 + formant) * std::sin(h * phase) / h;
    }
    const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 3.7 * t));
    const double phrase = std::fmod(t, 5.0) < 4.2 ? 1.0 : 0.05;  // a pause every five seconds
    out[i] = static_cast<std::int16_t>(std::clamp(7000.0 * phrase * syllable * voiced + noise(rng), -32768.0, 32767.0));
  }
  return out;
}

struct Material {
  std::vector<std::int16_t> mono;
  std::filesystem::path raw_stereo;  // the same samples, duplicated per channel, for the command line
  std::filesystem::path cli_output;
};

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "mp3_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::perror("mkdtemp");
    return std::filesystem::path(pattern);
  }();
  return dir;
}

const Material& material(std::uint32_t rate_hz) {
  static std::map<std::uint32_t, Material> cache;
  auto [it, inserted] = cache.try_emplace(rate_hz);
  if (inserted) {
    Material& m = it->second;
    m.mono = speech_like(rate_hz);
    m.raw_stereo = work_dir() / ("in_" + std::to_string(rate_hz) + ".raw");
    m.cli_output = work_dir() / ("out_" + std::to_string(rate_hz) + ".mp3");
    std::vector<std::int16_t> stereo(2 * m.mono.size());
    for (std::size_t i = 0; i < m.mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = m.mono[i];
    std::ofstream(m.raw_stereo, std::ios::binary)
        .write(reinterpret_cast<const char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * 2));
  }
  return it->second;
}

std::string khz_text(std::uint32_t rate_hz) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", rate_hz / 1000.0);
  return text;
}

bool run_cli(std::uint32_t rate_hz, const Material& m) {
  const std::string rate = khz_text(rate_hz);
  const std::string in = m.raw_stereo.string();
  const std::string out = m.cli_output.string();
  std::vector<std::string> args = {kCliPath,          "--silent", "-r", "-s", rate, "--bitwidth", "16", "--signed",
                                   "--little-endian", "-b",       "48", "-q", "5",  in,           out};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its raw-input path prints a notice about the sound-file library on every run; keep the table readable.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, kCliPath, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Wall-clock seconds per encoding of the command-line encoder, by rate, from its rows of this run.
std::map<std::uint32_t, double>& cli_seconds() {
  static std::map<std::uint32_t, double> seconds;
  return seconds;
}

void BM_LameCli(benchmark::State& state) {
  const auto rate_hz = static_cast<std::uint32_t>(state.range(0));
  const Material& m = material(rate_hz);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!run_cli(rate_hz, m)) {
      state.SkipWithError("the command-line encoder failed");
      return;
    }
  }
  const double per_run = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                         static_cast<double>(state.iterations());
  cli_seconds()[rate_hz] = per_run;
  state.counters["x_realtime"] = kAudioSeconds / per_run;
  state.counters["mp3_bytes"] = static_cast<double>(std::filesystem::file_size(m.cli_output));
}

void BM_EncodeMp3(benchmark::State& state) {
  const auto rate_hz = static_cast<std::uint32_t>(state.range(0));
  const Material& m = material(rate_hz);
  std::size_t bytes = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto mp3 = wexlor::audio::recorder::encode_mp3(m.mono, rate_hz, 1);
    if (!mp3.ok()) {
      state.SkipWithError(mp3.error_text().c_str());
      return;
    }
    bytes = mp3->size();
    benchmark::DoNotOptimize(mp3->data());
  }
  const double per_run = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                         static_cast<double>(state.iterations());
  state.counters["x_realtime"] = kAudioSeconds / per_run;
  state.counters["mp3_bytes"] = static_cast<double>(bytes);
  if (const auto cli = cli_seconds().find(rate_hz); cli != cli_seconds().end()) {
    state.counters["speed_vs_cli"] = cli->second / per_run;
  }
}

// The command-line rows come first so the in-process rows can report the ratio.
BENCHMARK(BM_LameCli)
    ->Arg(16'000)
    ->Arg(44'100)
    ->Arg(48'000)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMp3)
    ->Arg(16'000)
    ->Arg(44'100)
    ->Arg(48'000)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(work_dir(), ignored);
  return 0;
}
