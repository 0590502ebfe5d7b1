// Time from a press of the recording shortcut to the first captured buffer, through the whole
// application on the linux backend: the press goes to the X server through XTest as another
// client's, the application's grab delivers it to the shortcut handler, the start runs, the
// recorder opens its input stream on the sound server and the stream's first captured buffer
// arrives. Between recordings the recording is cancelled and the application is left to settle.
//
// Run under the desktop rig with its sound server (README, "Benchmarks"):
//   RIG_PULSEAUDIO=1 tests/desktop/rig.sh build/ci/bench/bench_shortcut_to_audio [RUNS]
//
// The audio host is wrapped so each stage is timed: press → the first call to the audio input
// (handler, start task) and the time spent in those calls, → the stream is asked for (recorder),
// the stream is built (opened on the sound server), started, its first callback, and the first
// callback that carries captured sound. The host's capture loop hands its buffer to the callback
// before it reads into it, so a stream's first callback holds nothing captured: "press -> first
// callback" is shown apart. Every question the process puts to the sound server is counted (see
// "Questions to the sound server" below), so each stage also shows what it asked.
//
// Beside the figure, in the same run and on the same server, its floors:
//   stream open alone   the same audio host, outside the application: the default device, its
//                       format, a stream built and started on it, up to its first captured buffer
//   record stream alone libpulse's simple API alone: one connection and one record stream of the
//                       same format and buffer size on the default source, up to its first read
// The first is what a recording cannot do without through this host; what it asks the server
// beyond the second is the host's own.

#include <dlfcn.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/simple.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/audio.hpp"
#include "config/app_config.hpp"
#include "framework/platform.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "support/app_driver.hpp"
#include "timing.hpp"
#include "vocabulary/auth.hpp"

// Last: Xlib defines macros (None, Success, ...) that the application's headers use as names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// ---- Questions to the sound server ----------------------------------------------------------
//
// This program defines the libpulse entry points that ask the server something. The dynamic
// linker binds every caller in the process to the program's own definitions first (the audio
// host's library as well as the application's code), and each one counts the call and hands it
// on to libpulse's. The connection that subscribes to the server's changes is the audio input's
// watch: questions on it are counted apart.
namespace questions {

struct Tally {
  int connections = 0;  // a new connection to the server (its handshake is several round trips)
  int queries = 0;      // an introspection question on a connection of its own (a listing's)
  int on_watch = 0;     // a question on the watch's connection, which is open already
  int record_streams = 0;
};

std::atomic<int> connections{0};
std::atomic<int> queries{0};
std::atomic<int> on_watch{0};
std::atomic<int> record_streams{0};
std::atomic<pa_context*> watch{nullptr};

Tally now() { return {connections.load(), queries.load(), on_watch.load(), record_streams.load()}; }
Tally between(const Tally& from, const Tally& to) {
  return {to.connections - from.connections, to.queries - from.queries, to.on_watch - from.on_watch,
          to.record_streams - from.record_streams};
}
void asked(pa_context* context) { (context != nullptr && context == watch.load() ? on_watch : queries)++; }

template <typename Fn>
Fn libpulse(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    std::fprintf(stderr, "libpulse has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn>(found);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

}  // namespace questions

extern "C" {

int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api) {
  static const auto next = questions::libpulse<decltype(&pa_context_connect)>("pa_context_connect");
  ++questions::connections;
  return next(c, server, flags, api);
}

pa_operation* pa_context_subscribe(pa_context* c, pa_subscription_mask_t m, pa_context_success_cb_t cb,
                                   void* userdata) {
  static const auto next = questions::libpulse<decltype(&pa_context_subscribe)>("pa_context_subscribe");
  questions::watch = c;
  return next(c, m, cb, userdata);
}

pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* userdata) {
  static const auto next = questions::libpulse<decltype(&pa_context_get_server_info)>("pa_context_get_server_info");
  questions::asked(c);
  return next(c, cb, userdata);
}

pa_operation* pa_context_get_sink_info_list(pa_context* c, pa_sink_info_cb_t cb, void* userdata) {
  static const auto next =
      questions::libpulse<decltype(&pa_context_get_sink_info_list)>("pa_context_get_sink_info_list");
  questions::asked(c);
  return next(c, cb, userdata);
}

pa_operation* pa_context_get_source_info_list(pa_context* c, pa_source_info_cb_t cb, void* userdata) {
  static const auto next =
      questions::libpulse<decltype(&pa_context_get_source_info_list)>("pa_context_get_source_info_list");
  questions::asked(c);
  return next(c, cb, userdata);
}

pa_operation* pa_context_get_sink_info_by_index(pa_context* c, uint32_t idx, pa_sink_info_cb_t cb, void* userdata) {
  static const auto next =
      questions::libpulse<decltype(&pa_context_get_sink_info_by_index)>("pa_context_get_sink_info_by_index");
  questions::asked(c);
  return next(c, idx, cb, userdata);
}

pa_operation* pa_context_get_source_info_by_index(pa_context* c, uint32_t idx, pa_source_info_cb_t cb, void* userdata) {
  static const auto next =
      questions::libpulse<decltype(&pa_context_get_source_info_by_index)>("pa_context_get_source_info_by_index");
  questions::asked(c);
  return next(c, idx, cb, userdata);
}

int pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags) {
  static const auto next = questions::libpulse<decltype(&pa_stream_connect_record)>("pa_stream_connect_record");
  ++questions::record_streams;
  return next(s, dev, attr, flags);
}

}  // extern "C"

namespace {

using namespace std::chrono_literals;
using wexlor::bench::Clock;
using wexlor::bench::ms_between;
using RecordingState = wexlor::state_machine::RecordingState;

// When each stage of the newest stream happened (steady-clock ticks; 0 = not yet).
struct Marks {
  std::atomic<Clock::rep> build_begin{0};
  std::atomic<Clock::rep> built{0};
  std::atomic<Clock::rep> started{0};
  std::atomic<Clock::rep> first_buffer{0};
  std::atomic<Clock::rep> first_captured{0};
  std::atomic<int> callbacks{0};
  // The audio input's answers before the stream request: when the first was asked for, and the
  // time spent waiting for them all.
  std::atomic<Clock::rep> first_question{0};
  std::atomic<Clock::rep> in_questions{0};

  // What had been asked of the sound server by the press, the stream request and its return.
  std::mutex tally_mutex;
  questions::Tally at_press;
  questions::Tally at_build_begin;
  questions::Tally at_built;

  void reset() {
    build_begin = 0;
    built = 0;
    started = 0;
    first_buffer = 0;
    first_captured = 0;
    callbacks = 0;
    first_question = 0;
    in_questions = 0;
  }
  // The host hands its buffer to the callback before it reads into it: the first callback of a
  // stream carries nothing captured, the second the first read.
  void on_callback() {
    const int number = ++callbacks;
    if (number == 1) first_buffer = now();
    if (number == 2) first_captured = now();
  }
  template <typename Fn>
  auto question(Fn ask) {
    const auto begin = now();
    Clock::rep unset = 0;
    first_question.compare_exchange_strong(unset, begin);
    auto answer = ask();
    in_questions += now() - begin;
    return answer;
  }
  void note(questions::Tally Marks::*which) {
    const auto tally = questions::now();
    const std::lock_guard lock(tally_mutex);
    this->*which = tally;
  }
  static Clock::rep now() { return Clock::now().time_since_epoch().count(); }
  static Clock::time_point at(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }
};

class TimedStream final : public framework::InputStream {
 public:
  TimedStream(std::unique_ptr<framework::InputStream> inner, Marks& marks) : inner_(std::move(inner)), marks_(marks) {}
  framework::Result<void> start() override {
    auto started = inner_->start();
    marks_.started = Marks::now();
    return started;
  }

 private:
  std::unique_ptr<framework::InputStream> inner_;
  Marks& marks_;
};

class TimedDevice final : public framework::AudioDevice {
 public:
  TimedDevice(std::shared_ptr<framework::AudioDevice> inner, Marks& marks) : inner_(std::move(inner)), marks_(marks) {}
  framework::Result<std::string> name() const override { return inner_->name(); }
  bool supports_input() const override { return inner_->supports_input(); }
  framework::Result<framework::StreamFormat> default_input_format() const override {
    return inner_->default_input_format();
  }
  framework::Result<std::unique_ptr<framework::InputStream>> build_input_stream(
      const framework::StreamFormat& format, framework::InputDataCallback on_data,
      framework::InputErrorCallback on_error) override {
    marks_.note(&Marks::at_build_begin);
    marks_.build_begin = Marks::now();
    auto timed = [&marks = marks_, on_data = std::move(on_data)](const framework::InputBuffer& buffer) {
      marks.on_callback();
      on_data(buffer);
    };
    auto stream = inner_->build_input_stream(format, std::move(timed), std::move(on_error));
    marks_.built = Marks::now();
    marks_.note(&Marks::at_built);
    if (!stream) return stream.error();
    return std::unique_ptr<framework::InputStream>(std::make_unique<TimedStream>(std::move(*stream), marks_));
  }

 private:
  std::shared_ptr<framework::AudioDevice> inner_;
  Marks& marks_;
};

class TimedAudioInput final : public framework::AudioInput {
 public:
  TimedAudioInput(framework::AudioInput& inner, Marks& marks) : inner_(inner), marks_(marks) {}
  framework::Result<std::vector<std::shared_ptr<framework::AudioDevice>>> devices() override {
    auto devices = marks_.question([this] { return inner_.devices(); });
    if (!devices) return devices.error();
    std::vector<std::shared_ptr<framework::AudioDevice>> timed;
    for (auto& device : *devices) timed.push_back(std::make_shared<TimedDevice>(device, marks_));
    return timed;
  }
  std::shared_ptr<framework::AudioDevice> default_input_device() override {
    auto device = marks_.question([this] { return inner_.default_input_device(); });
    return device ? std::make_shared<TimedDevice>(device, marks_) : nullptr;
  }

 private:
  framework::AudioInput& inner_;
  Marks& marks_;
};

// The linux platform with its audio host timed; everything else is the platform's own.
class TimedPlatform final : public framework::Platform {
 public:
  TimedPlatform(framework::Platform& inner, Marks& marks) : inner_(inner), audio_(inner.audio_input(), marks) {}
  const char* name() const override { return inner_.name(); }
  framework::EventLoop& loop() override { return inner_.loop(); }
  framework::WindowSystem& windows() override { return inner_.windows(); }
  framework::Paths& paths() override { return inner_.paths(); }
  framework::Process& process() override { return inner_.process(); }
  framework::Files& files() override { return inner_.files(); }
  framework::Keychain& keychain() override { return inner_.keychain(); }
  framework::Runtime& runtime() override { return inner_.runtime(); }
  framework::Tray& tray() override { return inner_.tray(); }
  framework::Panels& panels() override { return inner_.panels(); }
  framework::SingleInstance& single_instance() override { return inner_.single_instance(); }
  framework::Autostart& autostart() override { return inner_.autostart(); }
  framework::AudioInput& audio_input() override { return audio_; }
  framework::Installation& installation() override { return inner_.installation(); }
  framework::GlobalShortcuts& global_shortcuts() override { return inner_.global_shortcuts(); }
  framework::Clipboard& clipboard() override { return inner_.clipboard(); }
  framework::Keyboard& keyboard() override { return inner_.keyboard(); }
  framework::Notifications& notifications() override { return inner_.notifications(); }
  framework::Permissions& permissions() override { return inner_.permissions(); }
  framework::Programs& programs() override { return inner_.programs(); }
  framework::Browser& browser() override { return inner_.browser(); }
  framework::Dialogs& dialogs() override { return inner_.dialogs(); }
  std::string os_type() const override { return inner_.os_type(); }
  framework::Capabilities capabilities() const override { return inner_.capabilities(); }

 private:
  framework::Platform& inner_;
  TimedAudioInput audio_;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void key(Display* display, KeySym keysym, bool press) {
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), press ? True : False, CurrentTime);
}

std::string describe(const questions::Tally& tally) {
  return std::to_string(tally.connections) + " connections, " + std::to_string(tally.queries) + " queries, " +
         std::to_string(tally.on_watch) + " on the watch, " + std::to_string(tally.record_streams) + " record streams";
}

questions::Tally median_of(const std::vector<questions::Tally>& tallies) {
  const auto median = [&tallies](int questions::Tally::*field) {
    std::vector<double> values;
    for (const auto& tally : tallies) values.push_back(tally.*field);
    return static_cast<int>(wexlor::bench::percentile(values, 50));
  };
  return {median(&questions::Tally::connections), median(&questions::Tally::queries),
          median(&questions::Tally::on_watch), median(&questions::Tally::record_streams)};
}

// The stream a recording opens, alone: the default device, its format, the stream built and
// started; timed to its first callback and to its first captured buffer (see Marks::on_callback).
// Then released, and the server left as long as between the recordings.
struct Alone {
  std::vector<double> to_callback;
  std::vector<double> to_captured;
  std::vector<questions::Tally> asked;
};

Alone stream_open_alone(framework::AudioInput& input, int runs) {
  Alone out;
  for (int run = 0; run < runs; ++run) {
    auto marks = std::make_shared<Marks>();
    const auto before = questions::now();
    const auto begin = Clock::now();
    auto device = input.default_input_device();
    auto format = device ? device->default_input_format()
                         : framework::Result<framework::StreamFormat>(framework::Error("no default input device"));
    if (!format) {
      std::printf("floor run %2d: %s\n", run + 1, format.error_text().c_str());
      continue;
    }
    auto stream = device->build_input_stream(
        *format, [marks](const framework::InputBuffer&) { marks->on_callback(); }, [](const std::string&) {});
    const auto opened = questions::now();
    if (!stream || !(*stream)->start()) {
      std::printf("floor run %2d: the stream did not start\n", run + 1);
      continue;
    }
    if (wait_until([&] { return marks->first_captured != 0; }, 5s)) {
      out.to_callback.push_back(ms_between(begin, Marks::at(marks->first_buffer)));
      out.to_captured.push_back(ms_between(begin, Marks::at(marks->first_captured)));
      out.asked.push_back(questions::between(before, opened));
    } else {
      std::printf("floor run %2d: no buffer within 5 s\n", run + 1);
    }
    stream->reset();
    std::this_thread::sleep_for(500ms);
  }
  return out;
}

// One connection and one record stream through libpulse's simple API, of the format and buffer
// size the audio host asks for, on the default source, up to its first read.
std::vector<double> record_stream_alone(framework::AudioInput& input, int runs) {
  std::vector<double> out;
  auto device = input.default_input_device();
  auto format = device ? device->default_input_format()
                       : framework::Result<framework::StreamFormat>(framework::Error("no default input device"));
  if (!format) return out;
  constexpr std::uint32_t kFrames = 256;  // the audio host's buffer
  pa_sample_spec spec{};
  spec.format = format->sample_format == framework::SampleFormat::F32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
  spec.rate = format->sample_rate_hz;
  spec.channels = static_cast<std::uint8_t>(format->channels);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(kFrames * pa_frame_size(&spec));
  std::vector<std::uint8_t> buffer(attr.fragsize);
  for (int run = 0; run < runs; ++run) {
    const auto begin = Clock::now();
    int error = 0;
    pa_simple* simple =
        pa_simple_new(nullptr, "bench", PA_STREAM_RECORD, nullptr, "floor", &spec, nullptr, &attr, &error);
    if (simple == nullptr) {
      std::printf("record floor run %2d: %s\n", run + 1, pa_strerror(error));
      continue;
    }
    if (pa_simple_read(simple, buffer.data(), buffer.size(), &error) == 0)
      out.push_back(ms_between(begin, Clock::now()));
    pa_simple_free(simple);
    std::this_thread::sleep_for(500ms);
  }
  return out;
}

int drive(const std::shared_ptr<framework::App>& app, Marks& marks, int runs) {
  namespace auth = wexlor::vocabulary::auth;
  auto app_state = app->try_state<wexlor::state::AppState>();
  auto credentials = app->try_state<auth::AuthState>();
  if (!app_state || !credentials) {
    std::fprintf(stderr, "the application state is missing\n");
    return 1;
  }
  // The start refuses a user who is not signed in; made-up credentials satisfy it (nothing here
  // reaches a service).
  credentials->set_tokens({"bench-token", "bench-user", "bench.example", "bench-business"});
  if (!wait_until([&] { return app_state->recording_shortcut->get().has_value(); }, 10s)) {
    std::fprintf(stderr, "no recording shortcut was registered\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);  // the start-up windows settle

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::vector<double> total, to_callback, to_question, in_questions, to_request, to_built, to_started, to_buffer,
      to_captured;
  std::vector<questions::Tally> asked_before, asked_opening;
  for (int run = 0; run < runs; ++run) {
    marks.reset();
    // The default shortcut, Control+Shift+Space: the modifiers first, the key press is the moment.
    key(display, XK_Control_L, true);
    key(display, XK_Shift_L, true);
    XSync(display, False);
    marks.note(&Marks::at_press);
    const auto pressed = Clock::now();
    key(display, XK_space, true);
    XFlush(display);
    key(display, XK_space, false);
    key(display, XK_Shift_L, false);
    key(display, XK_Control_L, false);
    XFlush(display);

    if (!wait_until([&] { return marks.first_captured != 0; }, 5s)) {
      std::printf("run %2d: no buffer within 5 s (state %s)\n", run + 1,
                  std::string(wexlor::state_machine::log_name(wexlor::state::get_recording_state(*app))).c_str());
    } else {
      const auto first_question = Marks::at(marks.first_question);
      const auto build_begin = Marks::at(marks.build_begin);
      const auto built = Marks::at(marks.built);
      const auto started = Marks::at(marks.started);
      const auto first = Marks::at(marks.first_buffer);
      const auto captured = Marks::at(marks.first_captured);
      total.push_back(ms_between(pressed, captured));
      to_callback.push_back(ms_between(pressed, first));
      to_question.push_back(ms_between(pressed, first_question));
      in_questions.push_back(std::chrono::duration<double, std::milli>(Clock::duration(marks.in_questions)).count());
      to_request.push_back(ms_between(pressed, build_begin));
      to_built.push_back(ms_between(build_begin, built));
      to_started.push_back(ms_between(built, started));
      to_buffer.push_back(ms_between(started, first));
      to_captured.push_back(ms_between(first, captured));
      {
        const std::lock_guard lock(marks.tally_mutex);
        asked_before.push_back(questions::between(marks.at_press, marks.at_build_begin));
        asked_opening.push_back(questions::between(marks.at_build_begin, marks.at_built));
      }
      std::printf(
          "run %2d: %6.1f ms, first callback %6.1f  (first question %5.1f, in questions %5.1f, stream request %5.1f, "
          "open %5.1f, start %5.1f, callback %5.1f, captured %5.1f)\n"
          "        asked before the request: %s; opening: %s\n",
          run + 1, total.back(), to_callback.back(), to_question.back(), in_questions.back(), to_request.back(),
          to_built.back(), to_started.back(), to_buffer.back(), to_captured.back(),
          describe(asked_before.back()).c_str(), describe(asked_opening.back()).c_str());
    }
    std::fflush(stdout);
    wait_until([&] { return wexlor::state::get_recording_state(*app) == RecordingState::Recording; }, 3s);
    auto cancelled = app->runtime().block_on(wexlor::commands::audio::cancel_recording_body(app));
    if (!cancelled) std::printf("        cancel: %s\n", cancelled.error_text().c_str());
    wait_until([&] { return wexlor::state::get_recording_state(*app) == RecordingState::Idle; }, 5s);
    std::this_thread::sleep_for(500ms);
  }
  XCloseDisplay(display);

  // The floors, on the same server with the application idle.
  auto& input = app->platform().audio_input();
  const auto alone = stream_open_alone(input, runs);
  const auto record = record_stream_alone(input, runs);

  using wexlor::bench::print_summary;
  std::printf("\nshortcut press -> first captured buffer, %d recordings\n", runs);
  print_summary("total", total);
  print_summary("  press -> first audio-input call", to_question);
  print_summary("  in audio-input calls", in_questions);
  print_summary("  press -> stream requested", to_request);
  print_summary("  stream opened", to_built);
  print_summary("  stream started", to_started);
  print_summary("  start -> first callback", to_buffer);
  print_summary("  first callback -> captured", to_captured);
  print_summary("press -> first callback", to_callback);
  print_summary("floor: stream open alone", alone.to_captured);
  print_summary("  to its first callback", alone.to_callback);
  print_summary("floor: record stream alone", record);
  std::printf("asked of the sound server (median of the recordings):\n");
  std::printf("  press -> stream requested   %s\n", describe(median_of(asked_before)).c_str());
  std::printf("  stream opened               %s\n", describe(median_of(asked_opening)).c_str());
  std::printf("  floor: stream open alone    %s\n", describe(median_of(alone.asked)).c_str());
  return total.size() == static_cast<std::size_t>(runs) && alone.to_captured.size() == static_cast<std::size_t>(runs)
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (runs <= 0) {
    std::fprintf(stderr, "usage: bench_shortcut_to_audio [RUNS]\n");
    return 2;
  }
  auto platform = wexlor::desktop::make_app_platform();
  static Marks marks;
  static TimedPlatform timed(*platform, marks);
  wexlor::desktop::run_app_with_driver(timed,
                                       [runs](std::shared_ptr<framework::App> app) { return drive(app, marks, runs); });
}
