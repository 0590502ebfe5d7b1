/*
 * Simulates audio capture: a test feeds samples, and they reach the started stream's callback on a
 * dedicated thread, as with a real driver. Devices and streams share one State with the front
 * object; building a stream records it, starting it makes it the running one, and destroying it
 * releases it. Feeding and error reports both go through State::deliver, which blocks until the
 * callback has returned. One mutex guards the shared state and one condition variable signals its
 * changes, but callbacks run with the mutex free.
 */
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "framework/clock.hpp"
#include "framework/sim_audio.hpp"

namespace framework::sim {

namespace {
SimAudioDeviceSpec default_microphone() {
  SimAudioDeviceSpec spec;
  spec.name = "Sim Microphone";
  return spec;
}
}  // namespace

// Held by shared_ptr from the front object, the devices and the streams, so a stream that outlives
// SimAudioInput can still release itself.
struct SimAudioInput::State {
  mutable std::mutex mutex;
  // Serves waits on several different conditions, so changes are announced with notify_all;
  // notify_one could wake a waiter whose condition is still false.
  mutable std::condition_variable changed;
  std::vector<SimAudioDeviceSpec> devices{default_microphone()};
  // Index into devices. No value, or an index past the end, means there is no default device.
  std::optional<std::size_t> default_input = 0;
  std::optional<std::string> listing_error;
  bool hold_release = false;
  std::vector<BuiltStream> built;

  // The started stream the feed delivers to, and whether a delivery to it is under way.
  struct Live {
    StreamFormat format;
    InputDataCallback on_data;
    InputErrorCallback on_error;
  };
  std::shared_ptr<Live> running;
  bool delivering = false;
  // Counts streams from build to destruction, whether or not they were ever started.
  std::size_t alive_streams = 0;

  // The simulated audio thread: runs one job at a time.
  std::deque<std::function<void()>> jobs;
  bool quit = false;
  std::thread audio_thread;

  void run_audio_thread() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return quit || !jobs.empty(); });
      // Quit alone doesn't end the thread: jobs already queued are run first, so a deliver waiting
      // on one still gets its answer.
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      // The job runs unlocked because it calls user code and then takes the mutex itself to report
      // that it is done.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  // Runs job on the audio thread against the running stream and waits for it; false when no
  // stream runs. Holds `delivering` meanwhile so a release waits for the call to end.
  bool deliver(const std::function<bool(Live&)>& check, const std::function<void(Live&)>& job) {
    std::unique_lock lock(mutex);
    // Deliveries from several threads take turns here, so at most one is under way.
    changed.wait(lock, [&] { return !delivering; });
    if (!running || !check(*running)) return false;
    auto live = running;
    delivering = true;
    bool done = false;
    // Capturing job and done by reference works because this frame stays blocked until done is
    // set; live is copied so the callbacks stay alive for the whole call.
    jobs.emplace_back([&, live] {
      job(*live);
      std::lock_guard inner(mutex);
      done = true;
      changed.notify_all();
    });
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
    delivering = false;
    changed.notify_all();
    return true;
  }
};

namespace {

class SimInputStream final : public InputStream {
 public:
  SimInputStream(std::shared_ptr<SimAudioInput::State> state, std::shared_ptr<SimAudioInput::State::Live> live,
                 std::optional<std::string> start_error)
      : state_(std::move(state)), live_(std::move(live)), start_error_(std::move(start_error)) {}

  // Blocks while releases are held, then while a delivery to this stream is under way, so its
  // callbacks are not called after the destructor returns. For that reason it must not run inside
  // one of those callbacks.
  ~SimInputStream() override {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->hold_release; });
    // A stream that was never started, or was replaced by a later start, leaves the running one
    // alone.
    if (state_->running == live_) {
      state_->changed.wait(lock, [&] { return !state_->delivering; });
      state_->running.reset();
    }
    --state_->alive_streams;
    state_->changed.notify_all();
  }

  Result<void> start() override {
    if (start_error_) return err(*start_error_);
    std::lock_guard lock(state_->mutex);
    // The last stream started wins: it takes over the feed from the one running before.
    state_->running = live_;
    state_->changed.notify_all();
    return ok();
  }

 private:
  std::shared_ptr<SimAudioInput::State> state_;
  std::shared_ptr<SimAudioInput::State::Live> live_;
  std::optional<std::string> start_error_;
};

// Works on its own copy of the spec, so a later set_devices doesn't alter devices already handed
// out.
class SimDevice final : public AudioDevice {
 public:
  SimDevice(std::shared_ptr<SimAudioInput::State> state, SimAudioDeviceSpec spec)
      : state_(std::move(state)), spec_(std::move(spec)) {}

  Result<std::string> name() const override {
    if (!spec_.name) return err("The requested device is no longer available");
    return *spec_.name;
  }
  bool supports_input() const override { return spec_.input && !spec_.configs_unreadable; }
  Result<StreamFormat> default_input_format() const override {
    if (spec_.format_error) return err(*spec_.format_error);
    if (!spec_.input) return err("The requested stream configuration is not supported by the device");
    return spec_.format;
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamFormat& format, InputDataCallback on_data,
                                                          InputErrorCallback on_error) override {
    if (spec_.build_error) return err(*spec_.build_error);
    if (format.sample_format != SampleFormat::I16 && format.sample_format != SampleFormat::U16 &&
        format.sample_format != SampleFormat::F32) {
      return err("The requested stream configuration is not supported by the device");
    }
    auto live = std::make_shared<SimAudioInput::State::Live>();
    live->format = format;
    live->on_data = std::move(on_data);
    live->on_error = std::move(on_error);
    {
      std::lock_guard lock(state_->mutex);
      // Recorded at build time, so a stream whose start will fail is listed and counted as alive
      // too.
      state_->built.push_back({spec_.name, format});
      ++state_->alive_streams;
    }
    return std::unique_ptr<InputStream>(std::make_unique<SimInputStream>(state_, std::move(live), spec_.start_error));
  }

 private:
  std::shared_ptr<SimAudioInput::State> state_;
  SimAudioDeviceSpec spec_;
};

// A sample type other than the two 16-bit integers is taken to be float.
template <typename T>
bool holds(const StreamFormat& format) {
  if constexpr (std::is_same_v<T, std::int16_t>) return format.sample_format == SampleFormat::I16;
  if constexpr (std::is_same_v<T, std::uint16_t>) return format.sample_format == SampleFormat::U16;
  return format.sample_format == SampleFormat::F32;
}

template <typename T>
bool feed_samples(SimAudioInput::State& state, std::span<const T> samples) {
  return state.deliver(
      [&](SimAudioInput::State::Live& live) {
        // A feed of the wrong sample type, or a format that would divide by zero, is refused
        // before the clock moves or a job is queued.
        if (!holds<T>(live.format) || live.format.sample_rate_hz == 0 || live.format.channels == 0) return false;
        // Samples are interleaved, so 960 samples on 2 channels are 480 frames; at 48000 Hz the
        // clock advances 10 ms. It does so before the callback is queued.
        const auto frames = samples.size() / live.format.channels;
        Clock::advance(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(frames) / live.format.sample_rate_hz)));
        return true;
      },
      [&](SimAudioInput::State::Live& live) {
        if (live.on_data) live.on_data(InputBuffer(samples));
      });
}

}  // namespace

SimAudioInput::SimAudioInput() : state_(std::make_shared<State>()) {
  // A raw pointer is enough because the destructor joins the thread before giving up its share of
  // the state.
  state_->audio_thread = std::thread([state = state_.get()] { state->run_audio_thread(); });
}

SimAudioInput::~SimAudioInput() {
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
    state_->changed.notify_all();
  }
  state_->audio_thread.join();
}

Result<std::vector<std::shared_ptr<AudioDevice>>> SimAudioInput::devices() {
  std::lock_guard lock(state_->mutex);
  if (state_->listing_error) return err(*state_->listing_error);
  std::vector<std::shared_ptr<AudioDevice>> out;
  for (const auto& spec : state_->devices) out.push_back(std::make_shared<SimDevice>(state_, spec));
  return out;
}

// Doesn't look at the listing error, so the default device stays available while devices() fails.
std::shared_ptr<AudioDevice> SimAudioInput::default_input_device() {
  std::lock_guard lock(state_->mutex);
  if (!state_->default_input || *state_->default_input >= state_->devices.size()) return nullptr;
  return std::make_shared<SimDevice>(state_, state_->devices[*state_->default_input]);
}

void SimAudioInput::set_devices(std::vector<SimAudioDeviceSpec> devices, std::optional<std::size_t> default_input) {
  std::lock_guard lock(state_->mutex);
  state_->devices = std::move(devices);
  state_->default_input = default_input;
}

void SimAudioInput::fail_listing(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->listing_error = std::move(text);
}

// Answers false when the timeout passes with no stream started.
bool SimAudioInput::wait_for_running_stream(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->running != nullptr; });
}

bool SimAudioInput::has_running_stream() const {
  std::lock_guard lock(state_->mutex);
  return state_->running != nullptr;
}

bool SimAudioInput::wait_for_no_stream(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->alive_streams == 0; });
}

// Blocks until the callback returns; false means that no stream was running or that its format
// didn't match the sample type.
bool SimAudioInput::feed(std::span<const std::int16_t> samples) { return feed_samples(*state_, samples); }
bool SimAudioInput::feed(std::span<const std::uint16_t> samples) { return feed_samples(*state_, samples); }
bool SimAudioInput::feed(std::span<const float> samples) { return feed_samples(*state_, samples); }

// Works with whatever format the stream has, and answers true even if the stream has no error
// callback.
bool SimAudioInput::report_error(const std::string& text) {
  return state_->deliver([](State::Live&) { return true; },
                         [&](State::Live& live) {
                           if (live.on_error) live.on_error(text);
                         });
}

// While held, stream destructors block, which lets a test observe a slow release; passing false
// wakes them.
void SimAudioInput::hold_release(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold_release = hold;
  state_->changed.notify_all();
}

std::vector<SimAudioInput::BuiltStream> SimAudioInput::streams_built() const {
  std::lock_guard lock(state_->mutex);
  return state_->built;
}

}  // namespace framework::sim
