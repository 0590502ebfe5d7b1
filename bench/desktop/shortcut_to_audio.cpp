// Time from a press of the recording shortcut to the first captured buffer, through the whole
// application on the linux backend: the press goes to the X server through XTest as another
// client's, the application's grab delivers it to the shortcut handler, the start runs, the
// recorder opens its input stream on the sound server and the stream's first callback arrives.
// Between recordings the recording is cancelled and the application is left to settle.
//
// Run under the desktop rig with its sound server (README, "Benchmarks"):
//   RIG_PULSEAUDIO=1 tests/desktop/rig.sh build/ci/bench/bench_shortcut_to_audio [RUNS]
//
// The audio host is wrapped so each stage is timed: press → the stream is asked for (handler,
// start task, recorder), the stream is built (opened on the sound server), started, and its
// first buffer handed over.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

  void reset() {
    build_begin = 0;
    built = 0;
    started = 0;
    first_buffer = 0;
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
    marks_.build_begin = Marks::now();
    auto timed = [&marks = marks_, on_data = std::move(on_data)](const framework::InputBuffer& buffer) {
      Clock::rep unset = 0;
      marks.first_buffer.compare_exchange_strong(unset, Marks::now());
      on_data(buffer);
    };
    auto stream = inner_->build_input_stream(format, std::move(timed), std::move(on_error));
    marks_.built = Marks::now();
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
    auto devices = inner_.devices();
    if (!devices) return devices.error();
    std::vector<std::shared_ptr<framework::AudioDevice>> timed;
    for (auto& device : *devices) timed.push_back(std::make_shared<TimedDevice>(device, marks_));
    return timed;
  }
  std::shared_ptr<framework::AudioDevice> default_input_device() override {
    auto device = inner_.default_input_device();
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
  std::vector<double> total, to_request, to_built, to_started, to_buffer;
  for (int run = 0; run < runs; ++run) {
    marks.reset();
    // The default shortcut, Control+Shift+Space: the modifiers first, the key press is the moment.
    key(display, XK_Control_L, true);
    key(display, XK_Shift_L, true);
    XSync(display, False);
    const auto pressed = Clock::now();
    key(display, XK_space, true);
    XFlush(display);
    key(display, XK_space, false);
    key(display, XK_Shift_L, false);
    key(display, XK_Control_L, false);
    XFlush(display);

    if (!wait_until([&] { return marks.first_buffer != 0; }, 5s)) {
      std::printf("run %2d: no buffer within 5 s (state %s)\n", run + 1,
                  std::string(wexlor::state_machine::log_name(wexlor::state::get_recording_state(*app))).c_str());
    } else {
      const auto build_begin = Marks::at(marks.build_begin);
      const auto built = Marks::at(marks.built);
      const auto started = Marks::at(marks.started);
      const auto first = Marks::at(marks.first_buffer);
      total.push_back(ms_between(pressed, first));
      to_request.push_back(ms_between(pressed, build_begin));
      to_built.push_back(ms_between(build_begin, built));
      to_started.push_back(ms_between(built, started));
      to_buffer.push_back(ms_between(started, first));
      std::printf("run %2d: %7.1f ms  (to the stream request %6.1f, open %6.1f, start %6.1f, first buffer %6.1f)\n",
                  run + 1, total.back(), to_request.back(), to_built.back(), to_started.back(), to_buffer.back());
    }
    std::fflush(stdout);
    wait_until([&] { return wexlor::state::get_recording_state(*app) == RecordingState::Recording; }, 3s);
    auto cancelled = app->runtime().block_on(wexlor::commands::audio::cancel_recording_body(app));
    if (!cancelled) std::printf("        cancel: %s\n", cancelled.error_text().c_str());
    wait_until([&] { return wexlor::state::get_recording_state(*app) == RecordingState::Idle; }, 5s);
    std::this_thread::sleep_for(500ms);
  }
  XCloseDisplay(display);

  std::printf("\nshortcut press -> first captured buffer, %d recordings\n", runs);
  wexlor::bench::print_summary("total", total);
  wexlor::bench::print_summary("press -> stream requested", to_request);
  wexlor::bench::print_summary("stream opened", to_built);
  wexlor::bench::print_summary("stream started", to_started);
  wexlor::bench::print_summary("start -> first buffer", to_buffer);
  return total.size() == static_cast<std::size_t>(runs) ? 0 : 1;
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
