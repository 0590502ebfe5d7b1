// Audio input through RtAudio's PulseAudio API: it lists the real sources with their names and
// preferred rates, which the ALSA "pulse"/"default" pseudo-devices hide.
//
// That API keeps what a device probe finds, and the handle its callbacks use to end the probe's
// main loop, in process-wide variables. Two probes at once end each other's loop, and one of
// them then waits for ever (seen when a recording's device check met the permission check of a
// page). So every call that probes (a listing, the default device, opening a stream, which lists
// the devices again) runs under one lock of the process. And the sound server may be slow or
// wedged: libpulse alone waits up to 30 s for a server that does not answer. Each probe therefore
// runs on a thread of its own and is waited for at most kHostAnswerTimeout; past that the call
// fails and the probe's thread finishes alone, without touching the caller's objects.
//
// A listing that the input's watch vouches for (see ServerWatch) probes nothing: it is answered on
// the caller's thread from the last listing, within the same limit, and needs neither the lock nor
// a thread, so it is answered also while a probe is under way or wedged.
//
// The host's device probe reads the server's default sink and default source names without
// looking whether there are any: on a server without an output or without an input device it
// dereferences a null name and the process dies. So the server is asked on a connection of its
// own, right before each probe, whether it names both; a server without any device answers an
// empty listing, one without an output device a listing error, and neither is probed. A device
// removed between that question and the probe still reaches the host's fault.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <RtAudio.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include "framework/audio_input.hpp"
#include "framework/logging.hpp"
#include "pulse_input.hpp"

namespace framework::linux_backend {

namespace {

constexpr const char* kAudioInputLog = "framework::linux::audio_input";
constexpr std::chrono::seconds kHostAnswerTimeout{5};

std::string no_answer_text() {
  return "The sound server did not answer within " + std::to_string(kHostAnswerTimeout.count()) + " s";
}

// Held by whichever thread is probing the host. Never destroyed: a probe past its deadline may
// still hold it while the process exits.
std::timed_mutex& host_lock() {
  static auto* lock = new std::timed_mutex;  // NOLINT(cppcoreguidelines-owning-memory)
  return *lock;
}

// Runs query on a thread of its own under the host lock, and waits for its answer until the
// deadline. The query must own everything it touches: past the deadline the caller returns and
// the query may still be running. Also the wait for the lock ends at the deadline.
template <typename T>
Result<T> ask_host(std::function<Result<T>()> query, std::chrono::steady_clock::time_point deadline) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Result<T>> answer;
  };
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, query = std::move(query), deadline]() mutable {
      std::unique_lock host(host_lock(), std::defer_lock);
      Result<T> answer = host.try_lock_until(deadline) ? query() : Result<T>(Error(no_answer_text()));
      const std::lock_guard lock(pending->mutex);
      pending->answer.emplace(std::move(answer));
      pending->answered.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return err(std::string("Could not ask the sound server: ") + e.what());
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->answered.wait_until(lock, deadline, [&] { return pending->answer.has_value(); })) {
    log::write(log::Level::Warn, kAudioInputLog, no_answer_text());
    return err(no_answer_text());
  }
  return std::move(*pending->answer);
}

// What the server names as its default devices, which the host's probe needs both of (see the
// top of this file).
enum class ServerDevices {
  Probe,      // both named: the host may probe
  None,       // neither: the server has no device at all
  NoOutput,   // inputs but no output device
  NoInput,    // an output device but no input (not seen: a sink brings its monitor source)
  NoAnswer,   // the server did not answer by the deadline
  Unreached,  // no connection: the host's probe says why in its own words
};

struct DefaultsQuestion {
  bool done = false;
  bool failed = false;
  bool sink = false;
  bool source = false;
};

void on_defaults(pa_context* /*context*/, const pa_server_info* info, void* question) {
  auto* asked = static_cast<DefaultsQuestion*>(question);
  asked->done = true;
  asked->sink = info != nullptr && info->default_sink_name != nullptr;
  asked->source = info != nullptr && info->default_source_name != nullptr;
}

void on_defaults_state(pa_context* context, void* question) {
  auto* asked = static_cast<DefaultsQuestion*>(question);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      pa_operation* op = pa_context_get_server_info(context, &on_defaults, question);
      if (op == nullptr) {
        asked->failed = true;
      } else {
        pa_operation_unref(op);
      }
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      asked->failed = true;
      break;
    default:
      break;
  }
}

// One connection and one question, on the calling thread, until the deadline at most.
ServerDevices ask_server_devices(std::chrono::steady_clock::time_point deadline) {
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return ServerDevices::Unreached;
  DefaultsQuestion asked;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "device check");
  bool timed_out = false;
  if (context != nullptr) {
    pa_context_set_state_callback(context, &on_defaults_state, &asked);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) asked.failed = true;
    while (!asked.done && !asked.failed) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      if (pa_mainloop_prepare(loop, static_cast<int>(std::min<long long>(left.count(), 1'000'000))) < 0 ||
          pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
        asked.failed = true;
      }
    }
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  pa_mainloop_free(loop);
  if (timed_out) return ServerDevices::NoAnswer;
  if (!asked.done) return ServerDevices::Unreached;
  if (asked.sink && asked.source) return ServerDevices::Probe;
  if (!asked.sink && !asked.source) return ServerDevices::None;
  return asked.sink ? ServerDevices::NoInput : ServerDevices::NoOutput;
}

// The listing error for a server the host cannot probe; none for one it can, or that has no device.
std::optional<std::string> unprobeable(ServerDevices devices) {
  switch (devices) {
    case ServerDevices::NoOutput:
      return "The sound server has no output device, without which its input devices cannot be listed";
    case ServerDevices::NoInput:
      return "The sound server has no input device, without which its output devices cannot be listed";
    case ServerDevices::NoAnswer:
      return no_answer_text();
    case ServerDevices::Probe:
    case ServerDevices::None:
    case ServerDevices::Unreached:
      break;
  }
  return std::nullopt;
}

// RtAudio hands errors to a callback without user data, on the thread that met them: the audio
// thread for capture errors, the calling thread for errors of start and stop. Each of those
// threads names here whom the report is for.
struct ErrorSink {
  virtual ~ErrorSink() = default;
  virtual void report(RtAudioError::Type type, const std::string& text) = 0;
};
thread_local ErrorSink* t_error_sink = nullptr;

void route_error(RtAudioError::Type type, const std::string& text) {
  if (t_error_sink != nullptr) t_error_sink->report(type, text);
}

// Collects the first error of the RtAudio calls made on this thread while it lives.
class CallErrors final : public ErrorSink {
 public:
  CallErrors() : previous_(std::exchange(t_error_sink, this)) {}
  ~CallErrors() override { t_error_sink = previous_; }
  CallErrors(const CallErrors&) = delete;
  CallErrors& operator=(const CallErrors&) = delete;

  void report(RtAudioError::Type type, const std::string& text) override {
    if (type != RtAudioError::WARNING && type != RtAudioError::DEBUG_WARNING && !first_) first_ = text;
  }
  const std::optional<std::string>& first() const { return first_; }

 private:
  ErrorSink* previous_;
  std::optional<std::string> first_;
};

std::unique_ptr<RtAudio> open_host() {
  auto host = std::make_unique<RtAudio>(RtAudio::LINUX_PULSE);
  host->showWarnings(false);
  return host;
}

// The host for a stream. The host's stream open counts the devices before it opens one, and
// counting lists them all again: one more connection to the server and three questions, for a
// number it only checks the device's number against. This one can be told to answer that count
// from the latest listing, which the open has just checked the device against, so the open
// connects to the server once, for the stream itself.
class StreamHost final : public RtAudio {
 public:
  StreamHost() : RtAudio(RtAudio::LINUX_PULSE) {
    auto api = std::make_unique<ListedPulse>();
    api_ = api.get();
    delete rtapi_;  // NOLINT(cppcoreguidelines-owning-memory): the base's own, replaced
    rtapi_ = api.release();
    showWarnings(false);
  }
  // The devices up to `device` are as the latest listing has them.
  void count_from_latest_listing(unsigned int device) { api_->count = device + 1; }

 private:
  class ListedPulse final : public RtApiPulse {
   public:
    unsigned int getDeviceCount() override { return count ? *count : RtApiPulse::getDeviceCount(); }
    std::optional<unsigned int> count;
  };
  ListedPulse* api_ = nullptr;
};

// Preferred among the native formats: the stream types the application takes first.
SampleFormat pick_format(RtAudioFormat native) {
  if ((native & RTAUDIO_FLOAT32) != 0U) return SampleFormat::F32;
  if ((native & RTAUDIO_SINT16) != 0U) return SampleFormat::I16;
  if ((native & RTAUDIO_SINT32) != 0U) return SampleFormat::I32;
  if ((native & RTAUDIO_SINT24) != 0U) return SampleFormat::I24;
  if ((native & RTAUDIO_SINT8) != 0U) return SampleFormat::I8;
  if ((native & RTAUDIO_FLOAT64) != 0U) return SampleFormat::F64;
  return SampleFormat::F32;  // the host converts; a device listing no format still records
}

class RtInputStream final : public InputStream, private ErrorSink {
 public:
  RtInputStream(StreamFormat format, InputDataCallback on_data, InputErrorCallback on_error)
      : format_(format), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~RtInputStream() override {
    if (!host_) return;
    CallErrors errors;
    try {
      if (host_->isStreamRunning()) host_->stopStream();
      // A failed stream's thread waits in on_audio: stopped now, it leaves the host's loop.
      {
        const std::lock_guard lock(release_mutex_);
        released_ = true;
      }
      release_changed_.notify_all();
      // Joins the host's callback thread: nothing calls back once this returns.
      if (host_->isStreamOpen()) host_->closeStream();
    } catch (const std::exception&) {
      // A release cannot fail; the host is torn down below either way.
    }
    host_.reset();
  }

  // The host numbers its devices afresh for every listing: the device is looked up again by its
  // listed name, so a source that came or went since does not shift the choice.
  Result<void> open(unsigned int listed_index, const std::string& listed_name) {
    if (format_.sample_format == SampleFormat::U16) {
      // The host has no unsigned type: its signed samples are re-biased into this buffer.
      unsigned_buffer_.resize(static_cast<std::size_t>(kMaxBufferFrames) * format_.channels);
    }
    // Owns its copies: it may outlive this call (see ask_host). `this` is only handed to the host
    // as the callbacks' data, which no callback reads before start().
    const auto deadline = std::chrono::steady_clock::now() + kHostAnswerTimeout;
    auto opening = [format = format_, listed_index, listed_name, self = this,
                    deadline]() -> Result<std::unique_ptr<StreamHost>> {
      CallErrors errors;
      try {
        auto host = std::make_unique<StreamHost>();
        // The host opens a device by its number in the latest listing made in this process,
        // which it keeps (reading a device's information from it asks the server nothing), and
        // names it to the server by its name there. A recording lists the devices just before it
        // opens the stream: while that listing still has the device under its number, the open
        // goes to the server once, for the stream. A source that went away since makes the open
        // fail with the server's own text.
        unsigned int device_index = listed_index;
        const bool still_listed = host->getDeviceInfo(listed_index).name == listed_name;
        if (!still_listed) {
          // Counting lists the devices again.
          if (auto refused = unprobeable(ask_server_devices(deadline))) return err(*refused);
          const unsigned int count = host->getDeviceCount();
          device_index = count;
          for (unsigned int i = 0; i < count && device_index == count; ++i) {
            if (host->getDeviceInfo(i).name == listed_name) device_index = i;
          }
          if (device_index == count) return err("The device \"" + listed_name + "\" is no longer available");
        }
        host->count_from_latest_listing(device_index);
        RtAudio::StreamParameters input;
        input.deviceId = device_index;
        input.nChannels = format.channels;
        input.firstChannel = 0;
        unsigned int frames = kBufferFrames;
        const RtAudioFormat type = format.sample_format == SampleFormat::F32 ? RTAUDIO_FLOAT32 : RTAUDIO_SINT16;
        host->openStream(nullptr, &input, type, format.sample_rate_hz, &frames, &RtInputStream::on_audio, self, nullptr,
                         &route_error);
        if (errors.first()) return err(*errors.first());
        return host;
      } catch (const RtAudioError& e) {
        return err(e.getMessage());
      } catch (const std::exception& e) {
        return err(e.what());
      }
    };
    auto host = ask_host<std::unique_ptr<StreamHost>>(std::move(opening), deadline);
    if (!host) return host.error();
    host_ = std::move(host).value();
    return ok();
  }

  Result<void> start() override {
    CallErrors errors;
    try {
      host_->startStream();
    } catch (const RtAudioError& e) {
      return err(e.getMessage());
    }
    if (errors.first()) return err(*errors.first());
    return ok();
  }

 private:
  // About 5 ms at 48 kHz; RtAudio would otherwise pick its smallest buffer. The host reads a
  // whole buffer while it holds the stream, so a buffer's time is also what the first buffer
  // waits for after the open and what the release may wait for the read under way.
  static constexpr unsigned int kBufferFrames = 256;
  static constexpr unsigned int kMaxBufferFrames = 8192;

  static int on_audio(void* /*output*/, void* input, unsigned int frames, double /*time*/,
                      RtAudioStreamStatus /*status*/, void* user) {
    auto* self = static_cast<RtInputStream*>(user);
    t_error_sink = self;
    if (self->failed_.load(std::memory_order_acquire)) {
      // The host would call again at once, for ever, with the last buffer it read (its loop goes
      // on after a failed read, and a stopped stream's loop spins too): this thread has nothing
      // more to read, and waits here until the stream is released.
      std::unique_lock lock(self->release_mutex_);
      self->release_changed_.wait(lock, [self] { return self->released_; });
      return 0;
    }
    if (input == nullptr || !self->on_data_) return 0;
    const std::size_t count = static_cast<std::size_t>(frames) * self->format_.channels;
    switch (self->format_.sample_format) {
      case SampleFormat::F32:
        self->on_data_(InputBuffer(std::span<const float>(static_cast<const float*>(input), count)));
        break;
      case SampleFormat::U16: {
        const auto* in = static_cast<const std::int16_t*>(input);
        const std::size_t n = std::min(count, self->unsigned_buffer_.size());
        for (std::size_t i = 0; i < n; ++i) {
          self->unsigned_buffer_[i] = static_cast<std::uint16_t>(static_cast<std::uint16_t>(in[i]) ^ 0x8000U);
        }
        self->on_data_(InputBuffer(std::span<const std::uint16_t>(self->unsigned_buffer_.data(), n)));
        break;
      }
      default:
        self->on_data_(InputBuffer(std::span<const std::int16_t>(static_cast<const std::int16_t*>(input), count)));
        break;
    }
    return 0;
  }

  // Only the stream's own thread reports here, and what it reports is a failed read: the server
  // went away or dropped the stream, and every later read fails the same way. The first report
  // ends the stream's buffers (see on_audio) and is the only one passed on.
  void report(RtAudioError::Type type, const std::string& text) override {
    if (type == RtAudioError::DEBUG_WARNING) return;
    if (failed_.exchange(true, std::memory_order_acq_rel)) return;
    if (on_error_) on_error_(text);
  }

  std::atomic<bool> failed_{false};
  std::mutex release_mutex_;
  std::condition_variable release_changed_;
  bool released_ = false;
  StreamFormat format_;
  InputDataCallback on_data_;
  InputErrorCallback on_error_;
  std::vector<std::uint16_t> unsigned_buffer_;
  std::unique_ptr<StreamHost> host_;
};

// A connection to the sound server kept open for the input's lifetime, which only listens: the
// server tells it of every source, sink or default that changes. While it is connected and has
// heard of no change, the devices are what the last listing found, and a listing can be answered
// without asking the server again (a recording's start lists them two or three times in a row).
// It never blocks a caller: it connects in the background, and until it is connected, or once it
// has lost the server, every listing asks the server.
//
// The server also calls it a change of a source when a stream starts or stops reading it (the
// source runs, idles or is suspended) or its volume moves; every recording makes two of them.
// None of that is in a listing, so a changed sink or source is asked for what it now is, and only
// a difference in what a listing holds of it (its name, description and sample format) counts.
class ServerWatch {
 public:
  ServerWatch() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "device watch");
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, &ServerWatch::on_state, this);
    pa_context_set_subscribe_callback(context_, &ServerWatch::on_event, this);
    // No autospawn: a server that is not running is not started for a watch.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    pa_threaded_mainloop_start(loop_);
  }
  ~ServerWatch() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }
  ServerWatch(const ServerWatch&) = delete;
  ServerWatch& operator=(const ServerWatch&) = delete;

  // Odd while the watch hears the server; grows by two with every change it hears of and by
  // one when it connects or loses the server. A listing taken at an odd number still holds
  // while the number has not moved.
  unsigned long long number() const { return number_.load(std::memory_order_acquire); }

  // Asks the server one question on the open connection and waits for the answer, at most until
  // the deadline. The server sends a change's notice before it answers any later question, so
  // once the answer is in, every change made before the question was asked has been heard of: the
  // number read after it is exact. False when no answer came (the listing then asks the server).
  // Any thread may call it, several at once.
  bool catch_up(std::chrono::steady_clock::time_point deadline) {
    if (loop_ == nullptr || context_ == nullptr || number() % 2 == 0) return false;
    auto answer = std::make_shared<Answer>();
    pa_threaded_mainloop_lock(loop_);
    // The callback owns one reference: it may come after this call has given up.
    auto* held = new std::shared_ptr<Answer>(answer);  // NOLINT(cppcoreguidelines-owning-memory)
    pa_operation* op = pa_context_get_server_info(context_, &ServerWatch::on_server_info, held);
    if (op == nullptr) {
      delete held;  // NOLINT(cppcoreguidelines-owning-memory)
      pa_threaded_mainloop_unlock(loop_);
      return false;
    }
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    {
      std::unique_lock lock(answer->mutex);
      if (!answer->answered.wait_until(lock, deadline, [&] { return answer->done; })) return false;
    }
    // The looks at changed devices asked for before that answer came are answered before it too;
    // one asked for just then may still be on its way.
    std::unique_lock lock(looks_mutex_);
    return looked_at_.wait_until(lock, deadline, [&] { return looks_ == 0; });
  }

 private:
  struct Answer {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
  };

  static void on_server_info(pa_context* /*context*/, const pa_server_info* /*info*/, void* held) {
    const std::unique_ptr<std::shared_ptr<Answer>> answer(static_cast<std::shared_ptr<Answer>*>(held));
    const std::lock_guard lock((*answer)->mutex);
    (*answer)->done = true;
    (*answer)->answered.notify_all();
  }

  static void on_state(pa_context* context, void* self) {
    auto* watch = static_cast<ServerWatch*>(self);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: {
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                              PA_SUBSCRIPTION_MASK_SERVER);
        // Heard only once the server has confirmed the subscription: a change before that is
        // not missed, since no listing counts as current until then.
        pa_operation* op = pa_context_subscribe(context, mask, &ServerWatch::on_subscribed, self);
        if (op != nullptr) pa_operation_unref(op);
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        if (watch->number_.load() % 2 == 1) watch->number_.fetch_add(1, std::memory_order_acq_rel);
        break;
      default:
        break;
    }
  }
  static void on_subscribed(pa_context* context, int success, void* self) {
    auto* watch = static_cast<ServerWatch*>(self);
    if (success == 0) return;
    // What every sink and source is now, for the comparisons of their later changes. The watch
    // hears the server once both lists are in: a listing taken after that holds what they hold or
    // something newer, whose change the watch will hear of. One that changes before it is known
    // counts as changed.
    if (watch->begin_look(pa_context_get_sink_info_list(context, &ServerWatch::on_sink_info, self))) ++watch->lists_;
    if (watch->begin_look(pa_context_get_source_info_list(context, &ServerWatch::on_source_info, self)))
      ++watch->lists_;
  }
  static void on_event(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self) {
    auto* watch = static_cast<ServerWatch*>(self);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool device = facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE;
    if (device && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
      pa_operation* op =
          facility == PA_SUBSCRIPTION_EVENT_SINK
              ? pa_context_get_sink_info_by_index(context, index, &ServerWatch::on_changed_sink, self)
              : pa_context_get_source_info_by_index(context, index, &ServerWatch::on_changed_source, self);
      if (watch->begin_look(op)) return;
    }
    if (device && kind == PA_SUBSCRIPTION_EVENT_REMOVE) watch->known_.erase(key_of(facility, index));
    watch->changed();
  }

  // The callbacks below run on the watch's loop thread, as the events do.
  static std::string key_of(unsigned facility, uint32_t index) {
    return std::to_string(facility) + ":" + std::to_string(index);
  }
  template <typename Info>
  static std::string listed_part(const Info& info) {
    const auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    return text(info.name) + '\n' + text(info.description) + '\n' + std::to_string(info.sample_spec.format) + '/' +
           std::to_string(info.sample_spec.rate) + '/' + std::to_string(info.sample_spec.channels);
  }
  // Known devices from the first lists: stored, nothing compared. A list that could not be read
  // leaves the watch deaf: every listing asks the server.
  static void on_sink_info(pa_context* /*context*/, const pa_sink_info* info, int eol, void* self) {
    static_cast<ServerWatch*>(self)->remember(PA_SUBSCRIPTION_EVENT_SINK, info, eol);
  }
  static void on_source_info(pa_context* /*context*/, const pa_source_info* info, int eol, void* self) {
    static_cast<ServerWatch*>(self)->remember(PA_SUBSCRIPTION_EVENT_SOURCE, info, eol);
  }
  template <typename Info>
  void remember(unsigned facility, const Info* info, int eol) {
    if (eol == 0 && info != nullptr) {
      known_.emplace(key_of(facility, info->index), listed_part(*info));
      return;
    }
    if (eol > 0 && --lists_ == 0 && number_.load() % 2 == 0) number_.fetch_add(1, std::memory_order_acq_rel);
    end_look();
  }
  // A device the server said had changed: a change counts if what a listing holds of it moved,
  // it was not known, or it could not be read (gone meanwhile).
  static void on_changed_sink(pa_context* /*context*/, const pa_sink_info* info, int eol, void* self) {
    static_cast<ServerWatch*>(self)->compare(PA_SUBSCRIPTION_EVENT_SINK, info, eol);
  }
  static void on_changed_source(pa_context* /*context*/, const pa_source_info* info, int eol, void* self) {
    static_cast<ServerWatch*>(self)->compare(PA_SUBSCRIPTION_EVENT_SOURCE, info, eol);
  }
  template <typename Info>
  void compare(unsigned facility, const Info* info, int eol) {
    if (eol == 0 && info != nullptr) {
      auto [at, added] = known_.try_emplace(key_of(facility, info->index), listed_part(*info));
      if (!added && at->second != listed_part(*info)) {
        at->second = listed_part(*info);
        added = true;
      }
      if (added) changed();
      return;
    }
    if (eol < 0) changed();
    end_look();
  }

  void changed() { number_.fetch_add(2, std::memory_order_acq_rel); }
  // Counts a look under way; one that could not be asked for is a change.
  bool begin_look(pa_operation* op) {
    if (op == nullptr) {
      changed();
      return false;
    }
    pa_operation_unref(op);
    const std::lock_guard lock(looks_mutex_);
    ++looks_;
    return true;
  }
  void end_look() {
    const std::lock_guard lock(looks_mutex_);
    if (looks_ > 0) --looks_;
    looked_at_.notify_all();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::atomic<unsigned long long> number_{0};
  // The loop thread's alone.
  std::map<std::string, std::string> known_;
  int lists_ = 0;  // first lists still to come
  std::mutex looks_mutex_;
  std::condition_variable looked_at_;
  int looks_ = 0;
};

// The devices as one listing found them, by their number in it.
struct Listing {
  std::vector<RtAudio::DeviceInfo> devices;
};

class RtDevice final : public AudioDevice {
 public:
  RtDevice(unsigned int index, RtAudio::DeviceInfo info) : index_(index), info_(std::move(info)) {}

  Result<std::string> name() const override {
    if (!info_.probed || info_.name.empty()) return err("The device's name could not be read");
    return info_.name;
  }
  bool supports_input() const override { return info_.probed && info_.inputChannels > 0; }

  Result<StreamFormat> default_input_format() const override {
    if (!info_.probed) return err("The device's configurations could not be read");
    if (info_.inputChannels == 0) return err("The device does not support input");
    StreamFormat format;
    format.sample_rate_hz = info_.preferredSampleRate;
    if (format.sample_rate_hz == 0 && !info_.sampleRates.empty()) format.sample_rate_hz = info_.sampleRates.back();
    if (format.sample_rate_hz == 0) return err("The device reports no sample rate");
    format.channels = static_cast<std::uint16_t>(info_.inputChannels);
    format.sample_format = pick_format(info_.nativeFormats);
    return format;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamFormat& format, InputDataCallback on_data,
                                                          InputErrorCallback on_error) override {
    if (format.sample_format != SampleFormat::I16 && format.sample_format != SampleFormat::U16 &&
        format.sample_format != SampleFormat::F32) {
      return err(std::string("The sample format ") + sample_format_name(format.sample_format) +
                 " is not supported for input streams");
    }
    auto stream = std::make_unique<RtInputStream>(format, std::move(on_data), std::move(on_error));
    if (auto opened = stream->open(index_, info_.name); !opened) return opened.error();
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  unsigned int index_;
  RtAudio::DeviceInfo info_;
};

class RtAudioInput final : public AudioInput {
 public:
  Result<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
    const auto deadline = std::chrono::steady_clock::now() + kHostAnswerTimeout;
    if (auto listing = state_->vouched(deadline)) return devices_of(*listing);
    return ask_host<std::vector<std::shared_ptr<AudioDevice>>>(
        [state = state_, deadline]() -> Result<std::vector<std::shared_ptr<AudioDevice>>> {
          auto listing = state->current(deadline);
          if (!listing) return listing.error();
          return devices_of(*listing);
        },
        deadline);
  }

  // A host that does not answer in time has no default device for this call; the warning of
  // ask_host says why.
  std::shared_ptr<AudioDevice> default_input_device() override {
    const auto deadline = std::chrono::steady_clock::now() + kHostAnswerTimeout;
    if (auto listing = state_->vouched(deadline)) {
      if (auto device = default_of(*listing)) return device;
    }
    auto device = ask_host<std::shared_ptr<AudioDevice>>(
        [state = state_, deadline]() -> Result<std::shared_ptr<AudioDevice>> {
          auto listing = state->current(deadline);
          // A server without devices has no default either; asking the host would probe it.
          if (!listing || listing->devices.empty()) return std::shared_ptr<AudioDevice>();
          if (auto listed = default_of(*listing)) return listed;
          if (unprobeable(ask_server_devices(deadline))) return std::shared_ptr<AudioDevice>();
          CallErrors errors;
          try {
            auto host = open_host();
            const unsigned int count = host->getDeviceCount();
            state->forget();  // that call listed again; the next one asks too
            const unsigned int index = host->getDefaultInputDevice();
            if (index < count && !errors.first()) {
              auto info = probe(*host, index);
              if (info.probed && info.inputChannels > 0) {
                return std::shared_ptr<AudioDevice>(std::make_shared<RtDevice>(index, std::move(info)));
              }
            }
          } catch (const std::exception&) {
            return std::shared_ptr<AudioDevice>();
          }
          return std::shared_ptr<AudioDevice>();
        },
        deadline);
    return device ? std::move(device).value() : nullptr;
  }

 private:
  static std::vector<std::shared_ptr<AudioDevice>> devices_of(const Listing& listing) {
    std::vector<std::shared_ptr<AudioDevice>> out;
    for (unsigned int i = 0; i < listing.devices.size(); ++i) {
      out.push_back(std::make_shared<RtDevice>(i, listing.devices[i]));
    }
    return out;
  }

  // The listing already marks the server's default source: asking the host for its default input
  // would be one more round trip to the server.
  static std::shared_ptr<AudioDevice> default_of(const Listing& listing) {
    for (unsigned int i = 0; i < listing.devices.size(); ++i) {
      const auto& info = listing.devices[i];
      if (info.probed && info.isDefaultInput && info.inputChannels > 0) return std::make_shared<RtDevice>(i, info);
    }
    return nullptr;
  }

  static RtAudio::DeviceInfo probe(RtAudio& host, unsigned int index) {
    try {
      return host.getDeviceInfo(index);
    } catch (const std::exception&) {
      return RtAudio::DeviceInfo{};
    }
  }

  // The last listing, and the watch that tells whether it still holds. Shared with the queries,
  // which may outlive the input (see ask_host). A new listing is taken only under the host lock;
  // the last one is read and replaced under the state's own lock, which is held for nothing else.
  struct State {
    // An answer on the open connection takes well under a millisecond; a server that is slower
    // than this is asked the whole listing, which has its own limit.
    static constexpr std::chrono::milliseconds kCatchUpLimit{250};
    ServerWatch watch;
    std::mutex mutex;
    std::optional<Listing> last;
    unsigned long long taken_at = 0;

    // The last listing while the watch has heard of no change since it was taken, asking nothing
    // but the watch's one question; none otherwise. Waits until the deadline at most.
    std::optional<Listing> vouched(std::chrono::steady_clock::time_point deadline) {
      unsigned long long at = 0;
      {
        const std::lock_guard lock(mutex);
        if (!last || taken_at % 2 == 0 || watch.number() != taken_at) return std::nullopt;
        at = taken_at;
      }
      if (!watch.catch_up(std::min(deadline, std::chrono::steady_clock::now() + kCatchUpLimit))) return std::nullopt;
      const std::lock_guard lock(mutex);
      // Replaced meanwhile: by a listing just as current, or newer.
      if (!last || taken_at != at || watch.number() != at) return std::nullopt;
      return *last;
    }

    // Under the host lock: the last listing while it holds, or a new one.
    Result<Listing> current(std::chrono::steady_clock::time_point deadline) {
      if (auto listing = vouched(std::min(deadline, std::chrono::steady_clock::now() + kCatchUpLimit))) {
        return std::move(*listing);
      }
      const unsigned long long now = watch.number();
      CallErrors errors;
      Listing listing;
      const ServerDevices devices = ask_server_devices(deadline);
      if (auto refused = unprobeable(devices)) {
        forget();
        return err(*refused);
      }
      if (devices == ServerDevices::None) {
        // Kept like any listing: the watch hears of the first device that comes.
        const std::lock_guard lock(mutex);
        last = listing;
        taken_at = now;
        return listing;
      }
      try {
        auto host = open_host();
        const unsigned int count = host->getDeviceCount();
        if (errors.first()) {
          forget();
          return err(*errors.first());
        }
        for (unsigned int i = 0; i < count; ++i) listing.devices.push_back(probe(*host, i));
      } catch (const RtAudioError& e) {
        forget();
        return err(e.getMessage());
      } catch (const std::exception& e) {
        forget();
        return err(e.what());
      }
      const std::lock_guard lock(mutex);
      last = listing;
      taken_at = now;
      return listing;
    }
    void forget() {
      const std::lock_guard lock(mutex);
      last.reset();
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

std::unique_ptr<AudioInput> make_pulse_input() { return std::make_unique<RtAudioInput>(); }

}  // namespace framework::linux_backend
