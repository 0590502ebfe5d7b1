#include "commands/audio.hpp"

#include <thread>
#include <utility>

#include "audio/feedback.hpp"
#include "audio/level_meter.hpp"
#include "commands/auth.hpp"
#include "commands/key_normalizer.hpp"
#include "commands/settings.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/main_thread.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "window_manager.hpp"

#include "state/recording_state.hpp"
#include "state_machine.hpp"

namespace wexlor::commands::audio {

framework::JsonValue RecordingStateResponse::to_json() const {
  framework::JsonValue out = framework::JsonValue::object();
  out["state"] = state;
  out["error"] = error ? framework::JsonValue(*error) : framework::JsonValue();
  return out;
}

void register_recorder_state(framework::App& app) {
  app.manage(std::make_shared<RecorderState>(app.platform().audio_input()));
}

framework::Task<framework::Result<framework::JsonValue>> get_audio_devices(framework::App& app) {
  framework::JsonValue names = framework::JsonValue::array();
  auto devices = app.platform().audio_input().devices();
  if (!devices) co_return names;
  for (const auto& device : *devices) {
    if (!device->supports_input()) continue;
    if (auto name = device->name()) names.push_back(*name);
  }
  co_return names;
}

framework::Task<framework::Result<std::string>> get_current_audio_device(framework::App& app) {
  auto device = app.platform().audio_input().default_input_device();
  if (device) {
    if (auto name = device->name()) co_return *name;
  }
  co_return framework::err("No default input device found");
}

framework::Task<framework::Result<RecordingStateResponse>> get_current_recording_state(framework::App& app) {
  const auto current = state::get_recording_state(app);
  co_return RecordingStateResponse{std::string(state_machine::page_name(current)), std::nullopt};
}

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
    if (auto dashboard = app.get_window("dashboard")) {
      (void)dashboard->show();
      (void)dashboard->set_focus();
    }
  };
  co_await framework::await_on_main(app.platform().loop(), std::move(bring_forward));
  (void)window_manager::emit_to_window(app, "dashboard", kAiAccessRequiredEvent, kInvalidCredentialsText);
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

framework::Task<void> show_pill(framework::App& app) {
  auto show = [&app] {
    auto pill = app.get_window("pill");
    if (!pill) return;
    (void)pill->show();
    auto state = app.try_state<state::AppState>();
    if (auto manager = state ? state->get_window_manager() : nullptr) manager->set_pill_window(pill);
  };
  co_await framework::await_on_main(app.platform().loop(), std::move(show));
}

// Escape for the double-press cancel, held until the recording stops or is cancelled.
framework::Task<void> register_escape(framework::App& app, state::AppState& state) {
  auto& shortcuts = app.platform().global_shortcuts();
  auto escape = shortcuts.parse("Escape");
  if (!escape) {
    // Nothing about the recording depends on Escape: it goes on without the cancel.
    log_error(kTarget, "Failed to parse ESC shortcut: " + escape.error_text());
    log_warn(kTarget, "Recording will continue without ESC cancellation support");
    co_return;
  }
  log_info(kTarget, "Attempting to register ESC shortcut: " + escape->to_string());
  state.escape_pressed_once->store(false, std::memory_order_release);
  if (auto timer = state.escape_timer_task->take()) timer->abort();
  auto registered = co_await framework::register_on_main(app.platform().loop(), shortcuts, *escape);
  if (registered) {
    log_info(kTarget, "Successfully registered global ESC key for recording cancellation");
  } else {
    log_error(kTarget, "Failed to register ESC shortcut: " + registered.error_text());
    log_warn(kTarget, "Recording will continue without ESC cancellation support");
  }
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
  if (auto store = app.stores().open(settings::kStoreName); !store) co_return store.error();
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
                                                       bool fast_timeout) {
  OperationTimer start("RECORDING_START");
  auto state = app.try_state<state::AppState>();
  if (!state || !recorder) co_return framework::err("Recording is not available");
  if (state::get_recording_state(app) == RecordingState::Error) {
    state::update_recording_state(app, RecordingState::Idle, std::string("recover"));
  }

  const auto validation_started = Clock::now();
  auto auth = app.try_state<auth::AuthState>();
  if (!auth || !auth::is_signed_in(auth->get_tokens())) {
    log_warn(kTarget, "Voice features blocked - invalid credentials for desktop app");
    co_await ask_for_sign_in(app);
    start.fail("Invalid credentials to use desktop app");
    co_return framework::err("Invalid credentials to use desktop app");
  }
  utils::logger::log_performance("RECORDING_VALIDATION",
                                 static_cast<std::uint64_t>(framework::elapsed_ms(validation_started)),
                                 "validation_passed");

  utils::logger::log_state_transition("RECORDING", "idle", "starting", true);
  state::update_recording_state(app, RecordingState::Starting, std::nullopt);
  if (state::get_recording_state(app) != RecordingState::Starting) {
    co_return framework::err("Cannot start recording in current state");
  }

  auto config = co_await get_recording_config(app);
  if (!config) {
    log_error(kTarget, "Failed to load recording config: " + config.error_text());
    co_return framework::err("Configuration error: " + config.error_text());
  }

  std::optional<std::string> microphone;
  if (auto chosen = co_await settings::get_settings(app); !chosen) {
    log_warn(kTarget, "Failed to get settings for microphone selection: " + chosen.error_text() + ". Using default.");
  } else if (!chosen->selected_microphone) {
    log_info(kTarget, "Using default microphone");
  } else {
    microphone = chosen->selected_microphone;
    log_info(kTarget, "Using selected microphone: " + *microphone);
  }

  std::optional<wexlor::audio::level_meter::LevelReceiver> levels;
  {
    std::unique_lock lock(recorder->mutex);
    if (recorder->recorder.is_recording()) {
      log_warn(kTarget, "Already recording!");
      co_return framework::err("Already recording");
    }
    check_default_input(app);
    OperationTimer inmemory("RECORDING_START_INMEMORY");
    auto started = recorder->recorder.start_recording(microphone, fast_timeout);
    if (!started) {
      const std::string e = started.error_text();
      utils::logger::log_failed("RECORDER_START", e);
      state::update_recording_state(app, RecordingState::Error, e);
      wexlor::audio::feedback::show_toast_feedback(app, kRecordingErrorEvent, recording_error_toast_text(e),
                                                   kRecordingErrorToastMs);
      co_return framework::err(e);
    }
    const bool recording = recorder->recorder.is_recording();
    levels = recorder->recorder.take_audio_level_receiver();
    lock.unlock();
    if (!recording) {
      utils::logger::log_failed("RECORDER_INIT", "Recording failed to start after initialization");
      state::update_recording_state(app, RecordingState::Error, std::string("Microphone initialization failed"));
      wexlor::audio::feedback::show_toast_feedback(app, kRecordingErrorEvent, "Microphone access failed",
                                                   kRecordingErrorToastMs);
      co_return framework::err("Failed to start recording");
    }
    utils::logger::log_performance("RECORDER_INIT", inmemory.elapsed_ms(), "in-memory");
    log_info(kTarget, "✅ Recording started successfully (in-memory)");
  }

  if (levels) {
    std::thread([receiver = std::move(*levels),
                 sink = window_manager::audio_level_sink(app.shared_from_this())]() mutable {
      wexlor::audio::level_meter::forward_audio_levels(std::move(receiver), std::move(sink));
    }).detach();
  }
  state->cancel_requested->store(false, std::memory_order_release);
  state::update_recording_state(app, RecordingState::Recording, std::nullopt);
  if (config->show_pill) co_await show_pill(app);
  (void)window_manager::emit_to_window(app, "pill", kRecordingStartedEvent);
  start.complete();
  co_await register_escape(app, *state);
  co_return Result<void>();
}

framework::Task<Result<void>> start_recording(framework::App& app, std::optional<bool> fast_timeout) {
  co_return co_await start_recording_internal(app, app.try_state<RecorderState>(), fast_timeout.value_or(false));
}

std::vector<command::Command> commands() {
  return {
      command::make_now("get_current_recording_state", get_current_recording_state),
      command::make("get_audio_devices", get_audio_devices),
      command::make("get_current_audio_device", get_current_audio_device),
      command::make("start_recording", start_recording, {"fastTimeout"}),
  };
}

}  // namespace wexlor::commands::audio
