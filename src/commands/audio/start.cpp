#include "commands/audio/start.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "audio/level_meter.hpp"
#include "commands/audio/escape.hpp"
#include "commands/audio/feedback.hpp"
#include "commands/audio/session.hpp"
#include "config/windows.hpp"
#include "framework/main_thread.hpp"
#include "framework/notifications.hpp"
#include "framework/platform.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "utils/logger.hpp"
#include "vocabulary/auth.hpp"
#include "vocabulary/settings.hpp"
#include "window_manager.hpp"

namespace wexlor::commands::audio {

namespace {

using framework::Clock;
using framework::Result;
using state_machine::RecordingState;
using utils::logger::OperationTimer;

// The login gate's message to the user: a notification, the dashboard in front, and the event
// that makes the dashboard explain.
framework::Task<void> ask_for_sign_in(framework::App& app) {
  auto owner = app.shared_from_this();
  auto notify = [owner] {
    (void)owner->platform().notifications().show("Invalid Credentials", kInvalidCredentialsText);
  };
  co_await app.runtime().spawn_blocking(std::move(notify));
  auto bring_forward = [&app] {
    if (auto dashboard = app.get_window(config::windows::kDashboard)) {
      (void)dashboard->show();
      (void)dashboard->set_focus();
    }
  };
  co_await framework::await_on_main(app.platform().loop(), std::move(bring_forward));
  (void)window_manager::emit_to_window(app, config::windows::kDashboard, vocabulary::events::kAiAccessRequired,
                                       kInvalidCredentialsText);
}

// Only logs: the recorder opens the device itself.
void check_default_input(framework::App& app) {
  OperationTimer check("AUDIO_DEVICE_CHECK");
  auto device = app.platform().audio_input().default_input_device();
  if (!device) {
    utils::logger::log_failed("AUDIO_DEVICE", "No default input device found");
    return;
  }
  auto name = device->name();
  if (!name) {
    log_warn(kTarget, "⚠️  Could not get device name, but device is available");
    utils::logger::log_with_context(framework::log::Level::Info, "🎮 MICROPHONE", {{"status", "available_unnamed"}});
    return;
  }
  log_info(kTarget, "🎙️ Audio device available: " + *name);
  utils::logger::log_with_context(framework::log::Level::Info, "🎮 MICROPHONE",
                                  {{"device_name", *name}, {"status", "available"}});
}

framework::Task<void> show_pill(framework::App& app, std::shared_ptr<RecorderState> recorder, std::uint64_t session) {
  auto show = [&app, recorder, session] {
    if (!session_open(*recorder, session)) return;
    auto pill = app.get_window(config::windows::kPill);
    if (!pill) return;
    (void)pill->show();
    auto state = app.try_state<state::AppState>();
    if (auto manager = state ? state->get_window_manager() : nullptr) manager->set_pill_window(pill);
  };
  co_await framework::await_on_main(app.platform().loop(), std::move(show));
}

// The login gate: whether the user has the credentials to record with. A user without them is told
// why (see ask_for_sign_in).
framework::Task<bool> pass_login_gate(framework::App& app) {
  const auto validation_started = Clock::now();
  auto auth = app.try_state<vocabulary::auth::AuthState>();
  if (!auth || !vocabulary::auth::is_signed_in(auth->get_tokens())) {
    log_warn(kTarget, "Voice features blocked - invalid credentials for desktop app");
    co_await ask_for_sign_in(app);
    co_return false;
  }
  utils::logger::log_performance("RECORDING_VALIDATION",
                                 static_cast<std::uint64_t>(framework::elapsed_ms(validation_started)),
                                 "validation_passed");
  co_return true;
}

// The microphone the settings name, or none for the default one, which is also taken when the
// settings cannot be read.
std::optional<std::string> chosen_microphone(framework::App& app) {
  std::optional<std::string> microphone;
  if (auto chosen = vocabulary::settings::load(app); !chosen) {
    log_warn(kTarget, "Failed to get settings for microphone selection: " + chosen.error_text() + ". Using default.");
  } else if (!chosen->selected_microphone) {
    log_info(kTarget, "Using default microphone");
  } else {
    microphone = chosen->selected_microphone;
    log_info(kTarget, "Using selected microphone: " + *microphone);
  }
  return microphone;
}

// A capture thread that ended before the start could count it: before its stream ran without
// a reason of its own, or right after its stream began. Nothing records; the recorder is left
// empty for the next start.
Result<void> fail_microphone_initialization(framework::App& app, RecorderState& recorder, std::uint64_t session) {
  end_session(recorder, session);
  utils::logger::log_failed("RECORDER_INIT", "Recording failed to start after initialization");
  state::update_recording_state(app, RecordingState::Error, std::string("Microphone initialization failed"));
  show_toast_feedback(app, vocabulary::events::kRecordingError, "Microphone access failed", kRecordingErrorToastMs);
  return framework::err("Failed to start recording");
}

// The recorder refused to start: the state Error with its text and the toast that names the cause.
Result<void> fail_recorder_start(framework::App& app, RecorderState& recorder, std::uint64_t session,
                                 const Result<void>& started) {
  const std::string& e = started.error_text();
  end_session(recorder, session);
  utils::logger::log_failed("RECORDER_START", started.error());
  state::update_recording_state(app, RecordingState::Error, e);
  show_toast_feedback(app, vocabulary::events::kRecordingError, recording_error_toast_text(e), kRecordingErrorToastMs);
  return framework::err(e);
}

// Starts the recorder for recording `session` under its mutex and moves the state to Recording,
// then starts the level forwarder. Waits for nothing but the recorder's own start.
Result<void> start_capture(framework::App& app, const std::shared_ptr<RecorderState>& recorder, std::uint64_t session,
                           const std::optional<std::string>& microphone, bool fast_timeout, bool stop_on_silence) {
  std::unique_lock lock(recorder->mutex);
  if (recorder->recorder.is_recording()) {
    log_warn(kTarget, "Already recording!");
    end_session(*recorder, session);
    return framework::err("Already recording");
  }
  if (!session_open(*recorder, session)) {
    log_info(kTarget, kStartEndedText);
    return framework::err(kStartEndedText);
  }
  check_default_input(app);
  OperationTimer inmemory("RECORDING_START_INMEMORY");
  wexlor::audio::recorder::AudioRecorder::StartOptions options;
  options.stop_on_silence = stop_on_silence;
  options.on_capture_end = capture_end_handler(app.shared_from_this(), recorder, session);
  // Blocks until the input stream runs or has failed: only a stream that really runs is
  // reported as a recording.
  auto started = recorder->recorder.start_recording(microphone, fast_timeout, std::move(options));
  if (!started && started.error().is(framework::ErrorKind::NotRunning)) {
    return fail_microphone_initialization(app, *recorder, session);
  }
  if (!started) return fail_recorder_start(app, *recorder, session, started);
  if (!recorder->recorder.is_recording()) {
    (void)recorder->recorder.stop_recording();
    return fail_microphone_initialization(app, *recorder, session);
  }
  auto levels = recorder->recorder.take_audio_level_receiver();
  // Recording only while still open; an end that came meanwhile left the recorder to this start.
  const bool recording = mark_recording(app, *recorder, session);
  if (!recording) {
    (void)recorder->recorder.stop_recording();
    log_info(kTarget, kStartEndedText);
    return framework::err(kStartEndedText);
  }
  lock.unlock();
  utils::logger::log_performance("RECORDER_INIT", inmemory.elapsed_ms(), "in-memory");
  log_info(kTarget, "✅ Recording started successfully (in-memory)");
  if (levels) {
    // Ends by itself when the recorder's thread ends and closes the level channel.
    std::thread([receiver = std::move(*levels),
                 sink = window_manager::audio_level_sink(app.shared_from_this())]() mutable {
      wexlor::audio::level_meter::forward_audio_levels(std::move(receiver), std::move(sink));
    }).detach();
  }
  return Result<void>();
}

}  // namespace

std::string recording_error_toast_text(std::string_view error) {
  const auto has = [error](std::string_view part) { return error.find(part) != std::string_view::npos; };
  if (has("permission") || has("access")) return "Microphone permission denied";
  if (has("device") || has("not found")) return "No microphone found";
  if (has("in use") || has("busy")) return "Microphone busy";
  return "Recording failed";
}

framework::Task<Result<RecordingConfig>> get_recording_config(framework::App& app) {
  auto state = app.try_state<state::AppState>();
  if (!state) co_return framework::err("Application state is not available");
  auto& cache = *state->recording_config_cache;
  {
    auto read = co_await cache.lock.read();
    if (cache.entry) {
      const auto age = Clock::now() - cache.entry->loaded_at;
      if (age < kRecordingConfigMaxAge) {
        log_debug(kTarget, "Using cached recording config (age: " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) + "s)");
        co_return cache.entry->config;
      }
      log_debug(kTarget, "Recording config cache is stale, will reload");
    }
  }
  if (auto store = vocabulary::settings::SettingsStore::open(app); !store) co_return store.error();
  const RecordingConfig config{true};
  {
    auto write = co_await cache.lock.write();
    cache.entry = state::CachedRecordingConfig{Clock::now(), config};
    log_debug(kTarget, "Recording config cached successfully");
  }
  co_return config;
}

framework::Task<void> invalidate_recording_config_cache(framework::App& app) {
  auto state = app.try_state<state::AppState>();
  if (!state) co_return;
  auto& cache = *state->recording_config_cache;
  auto write = co_await cache.lock.write();
  cache.entry.reset();
  log_debug(kTarget, "Recording config cache invalidated due to settings change");
}

framework::Task<Result<void>> start_recording_internal(framework::App& app, std::shared_ptr<RecorderState> recorder,
                                                       bool fast_timeout, bool stop_on_silence) {
  OperationTimer start("RECORDING_START");
  auto state = app.try_state<state::AppState>();
  if (!state || !recorder) co_return framework::err("Recording is not available");
  if (state::get_recording_state(app) == RecordingState::Error) {
    state::update_recording_state(app, RecordingState::Idle, std::string("recover"));
  }

  if (!co_await pass_login_gate(app)) {
    start.fail("Invalid credentials to use desktop app");
    co_return framework::err("Invalid credentials to use desktop app");
  }

  utils::logger::log_state_transition("RECORDING", "idle", "starting", true);
  const auto begun = begin_session(app, *recorder);
  if (!begun) co_return framework::err("Cannot start recording in current state");
  // From here on a stop, a release, a cancel or a device change ends this recording, whichever
  // step the start has reached: each step below goes on only while the recording is still open.
  const std::uint64_t session = *begun;

  auto config = co_await get_recording_config(app);
  if (!config) {
    log_error(kTarget, "Failed to load recording config: " + config.error_text());
    end_session(*recorder, session);
    co_return framework::err("Configuration error: " + config.error_text());
  }

  const std::optional<std::string> microphone = chosen_microphone(app);
  if (auto capture = start_capture(app, recorder, session, microphone, fast_timeout, stop_on_silence); !capture) {
    co_return capture;
  }
  if (config->show_pill) co_await show_pill(app, recorder, session);
  (void)window_manager::emit_to_window(app, config::windows::kPill, vocabulary::events::kRecordingStarted);
  start.complete();
  co_await register_escape(app, recorder, session);
  co_return Result<void>();
}

}  // namespace wexlor::commands::audio
