// Capture on a real sound server: the rig's PulseAudio (RIG_PULSEAUDIO=1) with a virtual
// microphone that records whatever is played into RIG_PULSE_SINK. Speech made by flite is played
// into it while the recorder runs; the MP3 that comes back is decoded and compared with the speech.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <mpg123.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio/recorder.hpp"
#include "audio_backend.hpp"
#include "framework/logging.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using framework::SampleFormat;
using wexlor::audio::recorder::AudioRecorder;
using wexlor::audio::recorder::StopOutcome;

std::string rig_root() {
  const char* root = std::getenv("RIG_ROOT");  // NOLINT(concurrency-mt-unsafe): test start-up
  return root != nullptr ? root : "/tmp";
}

struct Pcm {
  std::vector<float> samples;  // first channel only
  long rate_hz = 0;
  double seconds() const { return rate_hz > 0 ? static_cast<double>(samples.size()) / rate_hz : 0.0; }
};

// The 16-bit PCM WAV file flite writes.
Pcm read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Pcm pcm;
  std::size_t at = 12;
  std::uint16_t channels = 1;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, &bytes[at + 4], 4);
    const std::string id(&bytes[at], 4);
    if (id == "fmt ") {
      std::memcpy(&channels, &bytes[at + 10], 2);
      std::uint32_t rate = 0;
      std::memcpy(&rate, &bytes[at + 12], 4);
      pcm.rate_hz = rate;
    } else if (id == "data") {
      const std::size_t end = std::min(bytes.size(), at + 8 + size);
      for (std::size_t i = at + 8; i + 2 * channels <= end; i += 2U * channels) {
        std::int16_t s = 0;
        std::memcpy(&s, &bytes[i], 2);
        pcm.samples.push_back(static_cast<float>(s) / 32768.0f);
      }
    }
    at += 8 + size + (size & 1U);
  }
  return pcm;
}

Pcm decode_mp3(const std::vector<std::uint8_t>& mp3) {
  Pcm pcm;
  mpg123_init();
  int error = 0;
  mpg123_handle* handle = mpg123_new(nullptr, &error);
  mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT, 0.0);
  mpg123_open_feed(handle);
  mpg123_feed(handle, mp3.data(), mp3.size());
  int channels = 1;
  int encoding = 0;
  std::vector<unsigned char> out(1 << 16);
  for (;;) {
    std::size_t got = 0;
    const int rc = mpg123_read(handle, out.data(), out.size(), &got);
    if (rc == MPG123_NEW_FORMAT) {
      mpg123_getformat(handle, &pcm.rate_hz, &channels, &encoding);
      continue;
    }
    const auto* floats = reinterpret_cast<const float*>(out.data());
    for (std::size_t i = 0; i + channels <= got / sizeof(float); i += channels) pcm.samples.push_back(floats[i]);
    if (rc != MPG123_OK) break;
  }
  mpg123_delete(handle);
  return pcm;
}

// RMS per 10 ms.
std::vector<double> envelope(const Pcm& pcm) {
  const auto window = static_cast<std::size_t>(pcm.rate_hz / 100);
  std::vector<double> out;
  for (std::size_t at = 0; window > 0 && at + window <= pcm.samples.size(); at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += static_cast<double>(pcm.samples[i]) * pcm.samples[i];
    out.push_back(std::sqrt(sum / static_cast<double>(window)));
  }
  return out;
}

double pearson(const std::vector<double>& a, const std::vector<double>& b, std::size_t offset) {
  const std::size_t n = a.size();
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i + offset];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double num = 0, da = 0, db = 0;
  for (std::size_t i = 0; i < n; ++i) {
    num += (a[i] - ma) * (b[i + offset] - mb);
    da += (a[i] - ma) * (a[i] - ma);
    db += (b[i + offset] - mb) * (b[i + offset] - mb);
  }
  return da > 0 && db > 0 ? num / std::sqrt(da * db) : 0.0;
}

TEST(PulseAudioInput, ListsTheServersDevicesWithTheirInputFormats) {
  auto input = framework::linux_backend::make_rtaudio_input();
  auto devices = input->devices();
  ASSERT_TRUE(devices.ok()) << devices.error_text();
  std::vector<std::string> inputs;
  std::vector<std::string> outputs_only;
  for (const auto& device : *devices) {
    auto name = device->name();
    ASSERT_TRUE(name.ok());
    (device->supports_input() ? inputs : outputs_only).push_back(*name);
  }
  // The null sink plays only; its monitor and the virtual source record.
  EXPECT_EQ(outputs_only, std::vector<std::string>{"Null Output"});
  EXPECT_EQ(inputs.size(), 2u);

  auto preferred = input->default_input_device();
  ASSERT_TRUE(preferred);
  auto format = preferred->default_input_format();
  ASSERT_TRUE(format.ok()) << format.error_text();
  EXPECT_EQ(format->channels, 1);
  EXPECT_GT(format->sample_rate_hz, 0u);
  EXPECT_EQ(format->sample_format, SampleFormat::F32);
  EXPECT_NE(std::find(inputs.begin(), inputs.end(), *preferred->name()), inputs.end());
}

TEST(PulseAudioInput, RecordsSpeechPlayedIntoTheVirtualMicrophone) {
  const char* sink = std::getenv("RIG_PULSE_SINK");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(sink, nullptr) << "run under rig.sh with RIG_PULSEAUDIO=1";
  const std::string wav = rig_root() + "/speech.wav";
  const std::string say =
      "flite -t 'The quick brown fox jumps over the lazy dog. Please send the report today.' -o " + wav;
  ASSERT_EQ(std::system(say.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
  const Pcm speech = read_wav(wav);
  ASSERT_GT(speech.seconds(), 2.0);

  auto input = framework::linux_backend::make_rtaudio_input();
  AudioRecorder recorder(*input);
  ASSERT_TRUE(recorder.start_recording(std::nullopt, false).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_TRUE(recorder.is_recording());
  const std::string play = "paplay -d " + std::string(sink) + " " + wav;
  ASSERT_EQ(std::system(play.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto outcome = recorder.stop_and_get_wav();
  ASSERT_TRUE(outcome.ok()) << outcome.error_text();
  EXPECT_EQ(outcome->kind, StopOutcome::Kind::StoppedByUser);

  const Pcm recorded = decode_mp3(outcome->mp3);
  ASSERT_GT(recorded.rate_hz, 0);
  EXPECT_GE(recorded.seconds(), speech.seconds());
  EXPECT_LT(recorded.seconds(), speech.seconds() + 4.0);

  // The speech's loudness contour appears in the recording at some delay.
  const auto a = envelope(speech);
  const auto b = envelope(recorded);
  ASSERT_GE(b.size(), a.size());
  double best = -1.0;
  for (std::size_t offset = 0; offset + a.size() <= b.size(); ++offset) best = std::max(best, pearson(a, b, offset));
  EXPECT_GT(best, 0.8);
}

// What a stream has captured, counted by its callbacks.
struct Captured {
  std::atomic<std::size_t> samples{0};
  std::atomic<bool> first{false};
};

framework::Result<std::unique_ptr<framework::InputStream>> counting_stream(framework::AudioDevice& device,
                                                                           const framework::StreamFormat& format,
                                                                           const std::shared_ptr<Captured>& into) {
  return device.build_input_stream(
      format,
      [into](const framework::InputBuffer& buffer) {
        into->samples.fetch_add(std::visit([](const auto& samples) { return samples.size(); }, buffer));
        into->first.store(true);
      },
      [](const std::string&) {});
}

// A counting stream on the default input in its default format, started, once its first buffer
// has arrived (10 s at most). The device is held for as long as its stream.
struct RunningStream {
  std::shared_ptr<framework::AudioDevice> device;
  framework::StreamFormat format{};
  std::unique_ptr<framework::InputStream> stream;
};

void start_until_first_buffer(framework::AudioInput& input, const std::shared_ptr<Captured>& captured,
                              RunningStream& out) {
  out.device = input.default_input_device();
  ASSERT_TRUE(out.device);
  auto format = out.device->default_input_format();
  ASSERT_TRUE(format.ok()) << format.error_text();
  out.format = *format;
  auto stream = counting_stream(*out.device, out.format, captured);
  ASSERT_TRUE(stream.ok()) << stream.error_text();
  out.stream = std::move(*stream);
  ASSERT_TRUE(out.stream->start().ok());
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!captured->first.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(captured->first.load());
}

// A recording stopped half a second after it began holds half a second of sound, and its release
// does not wait for the sound server to catch up with itself: a server that had rendered ahead
// delivered one buffer and then nothing until its clock came round (seen at up to 2 s).
TEST(PulseAudioInput, AYoungStreamCapturesFromItsFirstMomentAndIsReleasedWithoutWaiting) {
  auto input = framework::linux_backend::make_rtaudio_input();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto captured = std::make_shared<Captured>();
    RunningStream running;
    ASSERT_NO_FATAL_FAILURE(start_until_first_buffer(*input, captured, running));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t after_half_a_second = captured->samples.load();
    const auto released_at = Clock::now();
    running.stream.reset();
    const auto release = Clock::now() - released_at;
    // A quarter of a second of the half: the capture thread may run late on a loaded machine, the
    // server does not.
    EXPECT_GE(after_half_a_second, std::size_t{running.format.sample_rate_hz} * running.format.channels / 4);
    EXPECT_LT(release, std::chrono::milliseconds(400));
  }
}

// The start of a recording lists the devices several times within a few milliseconds; the input
// may answer those from what it last found, but never once the server has changed: a sink (with
// its monitor) loaded or unloaded, or a new default source, shows in the very next listing.
TEST(PulseAudioInput, AListingShowsEveryChangeOfTheServerAtOnce) {
  auto input = framework::linux_backend::make_rtaudio_input();
  const auto names = [&] {
    std::vector<std::string> out;
    auto listed = input->devices();
    EXPECT_TRUE(listed.ok()) << listed.error_text();
    if (!listed.ok()) return out;
    for (const auto& device : *listed) out.push_back(device->name().value_or("?"));
    return out;
  };
  const auto default_name = [&] {
    auto device = input->default_input_device();
    return device ? device->name().value_or("?") : std::string("none");
  };
  const auto before = names();
  const std::string rig_default = default_name();
  ASSERT_EQ(names(), before);  // nothing changed: the same devices, answered at once or asked again

  const std::string id_file = rig_root() + "/module.id";
  // Named apart: the host lists one device per name.
  const std::string load =
      "pactl load-module module-null-sink sink_name=added_sink sink_properties=device.description=Added_Output >" +
      id_file;
  ASSERT_EQ(std::system(load.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
  const auto with_sink = names();
  EXPECT_EQ(with_sink.size(), before.size() + 2) << "a sink and its monitor";

  ASSERT_EQ(std::system("pactl set-default-source added_sink.monitor"), 0);  // NOLINT(concurrency-mt-unsafe)
  const std::string moved = default_name();
  EXPECT_NE(moved, rig_default);
  EXPECT_NE(moved, "none");

  const std::string unload = "pactl set-default-source rig_mic && pactl unload-module $(cat " + id_file + ")";
  ASSERT_EQ(std::system(unload.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(names(), before);
  EXPECT_EQ(default_name(), rig_default);
}

// The sound server's number for its newest connection. It numbers its connections in order, and
// this reading is one of them: the connections made between two readings are their difference
// less one.
int newest_connection() {
  FILE* out = ::popen("pactl list short clients", "r");
  if (out == nullptr) return -1;
  int newest = -1;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) newest = std::max(newest, std::atoi(line));
  ::pclose(out);
  return newest;
}

// How many connections to the sound server `call` made.
int connections_during(const std::function<void()>& call) {
  const int before = newest_connection();
  call();
  return newest_connection() - before - 1;
}

// The input hears of changes once it has connected and subscribed; until then every listing asks.
// True once a listing was answered from the last one, without a connection (20 s at most).
bool listings_answered_from_the_last(framework::AudioInput& input) {
  const auto list = [&input] { (void)input.devices(); };
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (connections_during(list) != 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One line to the sound server's command-line interface at `socket_path`; true once the server
// has carried it out (it closes the connection after the last line it read).
bool tell_server(const std::string& socket_path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(address.sun_path)) return false;
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  bool done = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  const std::string text = line + "\n";
  done = done && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  done = done && ::shutdown(fd, SHUT_WR) == 0;
  std::string answer;
  char buffer[256];
  for (ssize_t got = 0; done && (got = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  ::close(fd);
  return done && answer.find("rror") == std::string::npos;
}

// A recording's start lists the devices just after the last recording's stream went away. The
// server calls a source's running and idling changes of it, but they leave every listing as it
// was: such a listing is answered from what the input found, without a connection to the server.
// A change of what a listing shows of a source (here its description) shows in the very next one.
TEST(PulseAudioInput, AStreamThatCameAndWentLeavesTheLastListingCurrent) {
  auto input = framework::linux_backend::make_rtaudio_input();
  std::vector<std::string> names;
  const auto list = [&] {
    names.clear();
    auto listed = input->devices();
    ASSERT_TRUE(listed.ok()) << listed.error_text();
    for (const auto& device : *listed) names.push_back(device->name().value_or("?"));
  };
  ASSERT_TRUE(listings_answered_from_the_last(*input));
  ASSERT_EQ(connections_during(list), 0) << "no listing was answered from the last one";
  const auto before = names;

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto captured = std::make_shared<Captured>();
    RunningStream running;
    ASSERT_NO_FATAL_FAILURE(start_until_first_buffer(*input, captured, running));
    running.stream.reset();
    EXPECT_EQ(connections_during(list), 0);
    EXPECT_EQ(names, before);
  }

  // A source's properties are set through the server's command-line interface.
  const std::string cli = rig_root() + "/pulse-cli.sock";
  const std::string module_file = rig_root() + "/cli-module.id";
  const std::string load = "pactl load-module module-cli-protocol-unix socket=" + cli + " >" + module_file;
  ASSERT_EQ(std::system(load.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
  const std::string old_name = "Remapped Monitor of Null Output";
  ASSERT_EQ(std::count(before.begin(), before.end(), old_name), 1);
  ASSERT_TRUE(tell_server(cli, "update-source-proplist rig_mic device.description=Renamed_Microphone"));
  list();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Renamed_Microphone"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), old_name), 0);
  ASSERT_TRUE(tell_server(cli, "update-source-proplist rig_mic device.description=\"" + old_name + "\""));
  const std::string unload = "pactl unload-module $(cat " + module_file + ")";
  ASSERT_EQ(std::system(unload.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
  list();
  EXPECT_EQ(names, before);
}

// A recording opens its stream on a device it has just listed: the open connects to the server
// once, for the stream, and lists nothing again. The server may have changed since the listing (a
// sink and its monitor loaded): the stream still records from the device that was listed.
TEST(PulseAudioInput, AStreamOnAListedDeviceOpensWithOneConnection) {
  auto input = framework::linux_backend::make_rtaudio_input();
  ASSERT_TRUE(listings_answered_from_the_last(*input));
  const auto open_default = [&input](const std::shared_ptr<Captured>& captured, RunningStream& running) {
    running.device = input->default_input_device();
    ASSERT_TRUE(running.device);
    auto format = running.device->default_input_format();
    ASSERT_TRUE(format.ok()) << format.error_text();
    running.format = *format;
    auto stream = counting_stream(*running.device, running.format, captured);
    ASSERT_TRUE(stream.ok()) << stream.error_text();
    running.stream = std::move(*stream);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto captured = std::make_shared<Captured>();
    RunningStream running;
    EXPECT_EQ(connections_during([&] { open_default(captured, running); }), 1);
    ASSERT_TRUE(running.stream);
    ASSERT_TRUE(running.stream->start().ok());
    running.stream.reset();
  }

  // The default device as listed before the server's devices changed.
  auto device = input->default_input_device();
  ASSERT_TRUE(device);
  const std::string name = device->name().value_or("?");
  auto format = device->default_input_format();
  ASSERT_TRUE(format.ok()) << format.error_text();
  const std::string id_file = rig_root() + "/moved.id";
  const std::string load =
      "pactl load-module module-null-sink sink_name=aa_moved sink_properties=device.description=Aa_Moved >" + id_file;
  ASSERT_EQ(std::system(load.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
  auto captured = std::make_shared<Captured>();
  auto stream = counting_stream(*device, *format, captured);
  ASSERT_TRUE(stream.ok()) << stream.error_text();
  ASSERT_TRUE((*stream)->start().ok());
  // The server names the source each recording stream reads.
  FILE* sources = ::popen("pactl list short source-outputs", "r");
  ASSERT_NE(sources, nullptr);
  std::string listed;
  char line[512];
  while (std::fgets(line, sizeof line, sources) != nullptr) {
    // The remapping source reads its master too; a client's stream comes over the native protocol.
    if (std::strstr(line, "protocol-native") != nullptr) listed += line;
  }
  ::pclose(sources);
  FILE* ids = ::popen("pactl list short sources", "r");
  ASSERT_NE(ids, nullptr);
  std::string source_id;
  while (std::fgets(line, sizeof line, ids) != nullptr) {
    const std::string entry(line);
    if (entry.find("\trig_mic\t") != std::string::npos) source_id = entry.substr(0, entry.find('\t'));
  }
  ::pclose(ids);
  stream->reset();
  const std::string unload = "pactl unload-module $(cat " + id_file + ")";
  ASSERT_EQ(std::system(unload.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
  ASSERT_FALSE(source_id.empty());
  // "index<TAB>source index<TAB>..." for every client's recording stream: ours is the only one.
  EXPECT_EQ(listed.substr(listed.find('\t') + 1, source_id.size() + 1), source_id + "\t") << listed;
  EXPECT_EQ(name, "Remapped Monitor of Null Output");
}

// The recording's device check, a page's microphone-permission check (which opens a stream) and
// the tray's microphone list may ask the sound server at the same moment, each from its own
// thread. Every one of them must get its answer, and the right one.
TEST(PulseAudioInput, AnswersProbesMadeFromSeveralThreadsAtOnce) {
  auto input = std::shared_ptr<framework::AudioInput>(framework::linux_backend::make_rtaudio_input());
  auto preferred = input->default_input_device();
  ASSERT_TRUE(preferred);
  const std::string preferred_name = *preferred->name();
  const auto listed = input->devices();
  ASSERT_TRUE(listed.ok()) << listed.error_text();

  struct Tally {
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
  };
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  auto tally = std::make_shared<Tally>();
  for (int t = 0; t < kThreads; ++t) {
    // Detached: a probe that never returns must not also hang the test at a join.
    std::thread([input, tally, preferred_name, count = listed->size(), t] {
      for (int round = 0; round < kRounds; ++round) {
        bool right = false;
        switch ((round + t) % 3) {
          case 0: {
            auto device = input->default_input_device();
            right = device && device->name().ok() && *device->name() == preferred_name;
            break;
          }
          case 1: {
            auto devices = input->devices();
            right = devices.ok() && devices->size() == count;
            break;
          }
          default: {
            auto device = input->default_input_device();
            auto format = device ? device->default_input_format() : framework::err("no default device");
            right = format.ok() && device
                                       ->build_input_stream(
                                           *format, [](const framework::InputBuffer&) {}, [](const std::string&) {})
                                       .ok();
            break;
          }
        }
        if (!right) tally->wrong.fetch_add(1);
        tally->answered.fetch_add(1);
      }
    }).detach();
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (tally->answered.load() < kThreads * kRounds && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(tally->wrong.load(), 0);
  if (tally->answered.load() < kThreads * kRounds) {
    ADD_FAILURE() << "only " << tally->answered.load() << " of " << kThreads * kRounds
                  << " probes answered within 60 s: a probe waits for ever";
    std::fflush(stdout);
    std::_Exit(1);  // the stuck threads would keep the process alive
  }
}

// The recorder's own input for a start on the silent server: the recorder thread's look for the
// default device asks the real input, and its answer is held back until the start has given up
// (the recorder no longer counts as recording). So the probe outlasts the start's wait as an
// order of events, not because one deadline happens to fall after the other.
class ProbeHeldUntilGivenUp final : public framework::AudioInput {
 public:
  explicit ProbeHeldUntilGivenUp(framework::AudioInput& real) : real_(real) {}
  void watch(AudioRecorder& recorder) { recorder_ = &recorder; }

  framework::Result<std::vector<std::shared_ptr<framework::AudioDevice>>> devices() override { return real_.devices(); }

  std::shared_ptr<framework::AudioDevice> default_input_device() override {
    // The start counts as recording from the moment its thread is handed over (the thread
    // is made under the lock is_recording takes) until it gives up.
    wait_until(true);
    auto device = real_.default_input_device();
    wait_until(false);
    return device;
  }

 private:
  void wait_until(bool recording) {
    // Only a broken start meets this limit; the outcome checks then tell what went wrong.
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (recorder_ != nullptr && recorder_->is_recording() != recording && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  framework::AudioInput& real_;
  AudioRecorder* recorder_ = nullptr;
};

// A sound server that takes connections and never answers: a socket in the rig's folder that
// listens (connections wait in its backlog) and is never read, named to the server library by
// PULSE_SERVER. Answers the listening socket, or -1 when it could not be set up.
int name_a_silent_server(const std::string& file_name) {
  const std::string path = rig_root() + "/" + file_name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::copy(path.begin(), path.end(), address.sun_path);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 16) != 0 ||
      ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1) != 0) {  // NOLINT(concurrency-mt-unsafe)
    ::close(listener);
    return -1;
  }
  return listener;
}

// A sound server that takes the connection and never answers (a wedged daemon). libpulse alone
// would wait 30 s per call; each call must fail well before that, and a recording start with
// it, so the recording state cannot stay in its starting phase. Runs in a process of its own
// (its last probe still waits for the silent server when the test ends).
TEST(SilentSoundServer, ProbesAndARecordingStartFailInBoundedTime) {
  auto input = framework::linux_backend::make_rtaudio_input();
  auto device = input->default_input_device();  // from the rig's real server, for the open below
  ASSERT_TRUE(device);
  auto format = device->default_input_format();
  ASSERT_TRUE(format.ok());

  const int listener = name_a_silent_server("silent-pulse.sock");
  ASSERT_GE(listener, 0);
  // An input asks the server it found when it was made (it keeps listening to that one); the
  // first input's device still opens its stream on the silent server, named by the setting.
  input = framework::linux_backend::make_rtaudio_input();

  // Well under the server library's own 30 s, with room for a loaded machine.
  constexpr auto kBound = std::chrono::seconds(12);
  const auto timed = [](auto call) {
    const auto started = Clock::now();
    call();
    return Clock::now() - started;
  };

  std::shared_ptr<framework::AudioDevice> none;
  EXPECT_LT(timed([&] { none = input->default_input_device(); }), kBound);
  EXPECT_FALSE(none);

  framework::Result<std::vector<std::shared_ptr<framework::AudioDevice>>> listed = framework::err("not asked");
  EXPECT_LT(timed([&] { listed = input->devices(); }), kBound);
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error_text().find("did not answer"), std::string::npos) << listed.error_text();

  framework::Result<std::unique_ptr<framework::InputStream>> stream = framework::err("not asked");
  EXPECT_LT(timed([&] {
              stream = device->build_input_stream(
                  *format, [](const framework::InputBuffer&) {}, [](const std::string&) {});
            }),
            kBound);
  ASSERT_FALSE(stream.ok());
  EXPECT_NE(stream.error_text().find("did not answer"), std::string::npos) << stream.error_text();

  // A start answers only once its stream runs: the recorder thread's probe of the silent server
  // is still unanswered when the start's wait ends, so the start fails at its own limit, with
  // that reason, and leaves no recording behind.
  ProbeHeldUntilGivenUp held(*input);
  AudioRecorder recorder(held);
  held.watch(recorder);
  framework::Result<void> started = framework::err("not asked");
  EXPECT_LT(timed([&] { started = recorder.start_recording(std::nullopt, false); }), kBound);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error_text(), "The microphone did not start within 5 s");
  EXPECT_FALSE(recorder.is_recording());

  ::unsetenv("PULSE_SERVER");  // NOLINT(concurrency-mt-unsafe)
  ::close(listener);
}

// A probe of a wedged server keeps the audio host to itself until the server library gives up on
// it (up to 30 s), and every probe meanwhile fails at its limit. A listing that the watch of an
// input on a live server vouches for asks nothing of any server: it is answered all the same,
// with the live server's devices, and so is that input's default device. Runs in a process of
// its own (the wedged probe still waits when the test ends).
TEST(WedgedProbe, ListingsTheWatchVouchesForAreAnsweredWhileAProbeWaits) {
  auto input = framework::linux_backend::make_rtaudio_input();
  ASSERT_TRUE(listings_answered_from_the_last(*input));
  const auto names = [&input] {
    std::vector<std::string> out;
    auto listed = input->devices();
    EXPECT_TRUE(listed.ok()) << listed.error_text();
    if (listed.ok()) {
      for (const auto& device : *listed) out.push_back(device->name().value_or("?"));
    }
    return out;
  };
  const auto before = names();
  ASSERT_FALSE(before.empty());
  auto device = input->default_input_device();
  ASSERT_TRUE(device);
  const std::string default_name = device->name().value_or("?");
  auto format = device->default_input_format();
  ASSERT_TRUE(format.ok()) << format.error_text();

  // The stream is opened on a server that takes the connection and never answers, named by the
  // setting (the input's watch keeps listening to the live server it found when it was made).
  const int listener = name_a_silent_server("wedged-pulse.sock");
  ASSERT_GE(listener, 0);
  auto stream = device->build_input_stream(
      *format, [](const framework::InputBuffer&) {}, [](const std::string&) {});
  ASSERT_FALSE(stream.ok());
  EXPECT_NE(stream.error_text().find("did not answer"), std::string::npos) << stream.error_text();

  // Its probe still holds the host.
  EXPECT_EQ(names(), before);
  auto still = input->default_input_device();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->name().value_or("?"), default_name);

  ::unsetenv("PULSE_SERVER");  // NOLINT(concurrency-mt-unsafe)
  ::close(listener);
}

// ---- A sound server without devices, and one that dies --------------------------------------

// Runs a shell command inside the rig; true when it succeeded.
bool shell(const std::string& command) {
  return std::system(command.c_str()) == 0;  // NOLINT(concurrency-mt-unsafe): the test's own thread
}

std::vector<std::string> listed_names(framework::AudioInput& input) {
  std::vector<std::string> out;
  auto listed = input.devices();
  EXPECT_TRUE(listed.ok()) << listed.error_text();
  if (listed.ok()) {
    for (const auto& device : *listed) out.push_back(device->name().value_or("?"));
  }
  return out;
}

// The audio library's device probe dereferences the server's default sink and source names, which
// a server without such devices does not have: the probe must not be made then. The rig's server
// loses its null sink (and the microphone made from its monitor), so it has no device at all; then
// it gains a source but still no sink; then gets its sink back. Runs in a process of its own (the
// server's devices are changed under the other tests).
TEST(NoSoundDevices, NothingIsListedAndARecordingStartFailsAsWithoutAMicrophone) {
  auto watching = framework::linux_backend::make_rtaudio_input();  // made while the devices were there
  ASSERT_FALSE(listed_names(*watching).empty());
  const std::string ids = rig_root() + "/rig-modules.id";
  ASSERT_TRUE(shell("pactl unload-module module-remap-source && pactl unload-module module-null-sink"));
  ASSERT_TRUE(shell("pactl info | grep -qx 'Default Sink: (null)'"));

  auto fresh = framework::linux_backend::make_rtaudio_input();
  auto module = framework::linux_backend::make_module_audio_input(framework::linux_backend::audio_module_candidates());
  for (framework::AudioInput* input : {watching.get(), fresh.get(), module.get()}) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      EXPECT_EQ(listed_names(*input), std::vector<std::string>{});
      EXPECT_EQ(input->default_input_device(), nullptr);
    }
    AudioRecorder recorder(*input);
    const std::vector<std::optional<std::string>> wanted = {std::nullopt, std::string("rig_mic")};
    for (const auto& device : wanted) {
      auto started = recorder.start_recording(device, false);
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error_text(), "No input device available");
      EXPECT_FALSE(recorder.is_recording());
    }
  }

  // A source but still no output device: the inputs cannot be probed, and nothing crashes.
  ASSERT_TRUE(shell("pactl load-module module-null-source source_name=lone_mic >" + ids));
  auto listed = fresh->devices();
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error_text().find("no output device"), std::string::npos) << listed.error_text();
  EXPECT_EQ(fresh->default_input_device(), nullptr);
  ASSERT_TRUE(shell("pactl unload-module $(cat " + ids + ")"));

  // The sink back: its monitor is listed and records.
  ASSERT_TRUE(shell("pactl load-module module-null-sink sink_name=back_sink >" + ids));
  for (framework::AudioInput* input : {watching.get(), fresh.get(), module.get()}) {
    EXPECT_EQ(listed_names(*input).size(), 2U) << "a sink and its monitor";
    auto device = input->default_input_device();
    ASSERT_TRUE(device);
    auto captured = std::make_shared<Captured>();
    RunningStream running;
    ASSERT_NO_FATAL_FAILURE(start_until_first_buffer(*input, captured, running));
  }
}

// What the application's log records of a recording: the recorder's own lines.
class RecorderLog {
 public:
  RecorderLog() {
    framework::log::Config config;
    config.to_stdout = true;
    config.stdout_writer = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      if (line.find("Stream error: ") != std::string_view::npos) ++stream_errors_;
    };
    installed_ = framework::log::install(std::move(config)).ok();
  }
  ~RecorderLog() { framework::log::shutdown(); }
  RecorderLog(const RecorderLog&) = delete;
  RecorderLog& operator=(const RecorderLog&) = delete;
  bool installed() const { return installed_; }
  std::size_t stream_errors() const {
    std::lock_guard lock(mutex_);
    return stream_errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t stream_errors_ = 0;
  bool installed_ = false;
};

// The rig's own sound server control (rig.sh --sound-server).
std::string sound_server(const std::string& what) {
  const char* script = std::getenv("RIG_SCRIPT");  // NOLINT(concurrency-mt-unsafe)
  return std::string(script != nullptr ? script : "rig.sh") + " --sound-server " + what;
}

// A sound server that dies during a recording (killed, or told to end) leaves the stream failed:
// the library would go on calling back at once with the last buffer it read, for ever. The
// recording keeps what it captured before, no sample after, one stream error in the log; the stop
// encodes that; and the server, back, serves the next recording. Runs in a process of its own.
TEST(SoundServerDeath, ARecordingKeepsWhatCameBeforeAndTheNextOneWorks) {
  RecorderLog log;
  ASSERT_TRUE(log.installed());
  auto input = framework::linux_backend::make_rtaudio_input();
  for (const std::string& signal : {std::string("KILL"), std::string("TERM")}) {
    SCOPED_TRACE("SIG" + signal);
    const std::size_t errors_before = log.stream_errors();
    AudioRecorder recorder(*input);
    const auto started_at = Clock::now();
    ASSERT_TRUE(recorder.start_recording(std::nullopt, false).ok());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(shell(sound_server("kill " + signal)));
    const double before_death = std::chrono::duration<double>(Clock::now() - started_at).count();
    // Long enough for the runaway to fill minutes of audio and thousands of log records.
    const std::clock_t cpu_at_death = std::clock();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The process's own time, which a loaded machine does not add to: a capture thread that
    // spins in the audio library's loop takes all of it.
    const double cpu_seconds = static_cast<double>(std::clock() - cpu_at_death) / CLOCKS_PER_SEC;
    auto stopped = recorder.stop_and_get_wav();
    ASSERT_TRUE(stopped.ok()) << stopped.error_text();
    ASSERT_EQ(stopped->kind, StopOutcome::Kind::StoppedByUser);
    const double recorded = decode_mp3(stopped->mp3).seconds();
    std::printf(
        "SIG%s: %.2f s recorded of %.2f s before the server's end, %zu stream error records, %.2f s of"
        " processor time in the 2 s after it\n",
        signal.c_str(), recorded, before_death, log.stream_errors() - errors_before, cpu_seconds);
    EXPECT_LT(cpu_seconds, 0.5);
    EXPECT_GT(recorded, 0.3);
    // The encoder pads its last frame; the server may still have handed over its last buffers.
    EXPECT_LT(recorded, before_death + 0.5);
    EXPECT_EQ(log.stream_errors() - errors_before, 1U);

    ASSERT_TRUE(shell(sound_server("start")));
    AudioRecorder next(*input);
    ASSERT_TRUE(next.start_recording(std::nullopt, false).ok());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto again = next.stop_and_get_wav();
    ASSERT_TRUE(again.ok()) << again.error_text();
    ASSERT_EQ(again->kind, StopOutcome::Kind::StoppedByUser);
    EXPECT_GT(decode_mp3(again->mp3).seconds(), 0.5);
    EXPECT_EQ(log.stream_errors() - errors_before, 1U);
  }
}

// ---- The sound module ------------------------------------------------------------------------
//
// The capture lives in a module the input loads on a thread of its own. One that cannot be used
// fails every call as a host that cannot be reached does, saying which file and why, and a
// recording on it fails its start as one on an unreachable server does.

std::filesystem::path scratch_file(const std::string& name, const std::string& bytes) {
  const auto path = std::filesystem::path(rig_root()) / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A shared library that is not the module: the C++ runtime this test runs on.
std::filesystem::path some_other_library() {
  Dl_info info{};
  const void* symbol = reinterpret_cast<const void*>(&std::terminate);
  if (::dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

TEST(SoundModule, OneThatCannotBeUsedFailsEveryCallSayingWhichAndWhy) {
  const auto missing = std::filesystem::path(rig_root()) / "no-such-dir" / "libwexlor-audio-pulse.so";
  const auto not_a_library = scratch_file("not-a-library.so", "this is text, not a shared object\n");
  const auto other = some_other_library();
  ASSERT_FALSE(other.empty());
  struct Case {
    const char* what;
    std::vector<std::filesystem::path> candidates;
    std::filesystem::path named;  // the file the error names
    const char* why;              // part of the reason
  };
  const std::vector<Case> cases = {
      {"missing", {missing}, missing, "cannot open shared object file"},
      {"two places, neither there",
       {missing, missing.parent_path() / "other.so"},
       missing,
       "cannot open shared object file"},
      {"not a library", {missing, not_a_library}, not_a_library, "cannot load"},
      {"a library without the entry point", {other}, other, "lacks wexlor_audio_module_create"},
      {"nowhere to look", {}, {}, "no place to look"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto input = framework::linux_backend::make_module_audio_input(c.candidates);
    auto devices = input->devices();
    ASSERT_FALSE(devices.ok());
    EXPECT_NE(devices.error_text().find("could not be loaded"), std::string::npos) << devices.error_text();
    EXPECT_NE(devices.error_text().find(c.named.string()), std::string::npos) << devices.error_text();
    EXPECT_NE(devices.error_text().find(c.why), std::string::npos) << devices.error_text();
    EXPECT_EQ(input->default_input_device(), nullptr);
    // Asked again, it answers the same.
    auto again = input->devices();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error_text(), devices.error_text());
  }
}

TEST(SoundModule, ARecordingOnOneThatCannotBeUsedFailsItsStartAsWithoutADevice) {
  const auto missing = std::filesystem::path(rig_root()) / "no-such-dir" / "libwexlor-audio-pulse.so";
  auto unloadable = framework::linux_backend::make_module_audio_input({missing});
  struct Case {
    std::optional<std::string> device;
    std::string starts_with;  // the recorder's text for a start without a device or a listing
  };
  const std::vector<Case> cases = {
      {std::nullopt, "No input device available"},
      {"rig_mic", "Failed to enumerate input devices: The sound module " + missing.string() + " could not be loaded: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.value_or("(default)"));
    AudioRecorder recorder(*unloadable);
    auto started = recorder.start_recording(c.device, false);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error_text().rfind(c.starts_with, 0), 0U) << started.error_text();
    EXPECT_FALSE(recorder.is_recording());
  }
}

// Where the module is looked for: beside the program, in the installed layout's lib folder, and
// in the build's own output only for a program that runs from the build tree.
TEST(SoundModule, TheBuildsOwnPlaceServesOnlyProgramsInsideTheBuildTree) {
  using std::filesystem::path;
  const path tree = "/src/wexlor/build/ci";
  const path built = "/src/wexlor/build/ci/src/libwexlor-audio-pulse.so";
  struct Case {
    path program;
    std::vector<path> expected;
  };
  const std::vector<Case> cases = {
      {"/usr/local/bin/wexlor-app",
       {"/usr/local/bin/libwexlor-audio-pulse.so", "/usr/local/lib/wexlor-app/libwexlor-audio-pulse.so"}},
      {"/opt/wexlor/wexlor-app", {"/opt/wexlor/libwexlor-audio-pulse.so"}},
      {"/src/wexlor/build/ci-other/src/wexlor-app", {"/src/wexlor/build/ci-other/src/libwexlor-audio-pulse.so"}},
      {"/src/wexlor/build/ci/src/wexlor-app", {"/src/wexlor/build/ci/src/libwexlor-audio-pulse.so", built}},
      {"/src/wexlor/build/ci/tests/desktop/desktop_audio_tests",
       {"/src/wexlor/build/ci/tests/desktop/libwexlor-audio-pulse.so", built}},
      {"/src/wexlor/build/ci/../ci/bench/bench_x",
       {"/src/wexlor/build/ci/../ci/bench/libwexlor-audio-pulse.so", built}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    EXPECT_EQ(framework::linux_backend::audio_module_candidates(c.program, tree, built), c.expected);
  }
  // A build that names no place of its own adds none.
  EXPECT_EQ(framework::linux_backend::audio_module_candidates("/src/wexlor/build/ci/src/wexlor-app", {}, {}),
            std::vector<path>{"/src/wexlor/build/ci/src/libwexlor-audio-pulse.so"});
}

TEST(SoundModule, TheFirstThatExistsIsLoadedAndAnswersFromSeveralThreadsAtOnce) {
  auto candidates = framework::linux_backend::audio_module_candidates();
  ASSERT_FALSE(candidates.empty());
  candidates.insert(candidates.begin(), std::filesystem::path(rig_root()) / "no-such-dir" / "module.so");
  auto input = std::shared_ptr<framework::AudioInput>(framework::linux_backend::make_module_audio_input(candidates));
  // Asked while it may still be loading: every caller waits for the load and gets the server's devices.
  std::vector<std::thread> askers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      auto devices = input->devices();
      if (devices.ok() && !devices->empty()) ++answered;
    });
  }
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(answered.load(), 4);
  auto device = input->default_input_device();
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->supports_input());
}

}  // namespace
