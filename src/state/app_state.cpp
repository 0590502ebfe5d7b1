/*
 * Builds the shared state with its starting values and gives guarded access to the window manager.
 * The HTTP client is made last, from options filled in just before, and falls back to a default
 * client if those are refused.
 */
#include "state/app_state.hpp"

#include <chrono>

#include "utils/log.hpp"

namespace wexlor::state {

std::shared_ptr<framework::HttpClient> build_http_client(const framework::HttpClientOptions& options) {
  auto client = framework::HttpClient::create(options);
  if (client) return *client;
  log_error(kTargetApp,
            "Failed to create HTTP client with custom settings: " + client.error_text() + ". Using default client.");
  return framework::HttpClient::create_default();
}

// The pointer fields start null, apart from shortcut_change with its initializer in the struct, so
// a field added without one needs a line here before anything dereferences it.
std::shared_ptr<AppState> AppState::create() {
  auto state = std::make_shared<AppState>();
  state->recording_state = std::make_shared<state_machine::UnifiedRecordingState>();
  state->recording_shortcut = std::make_shared<Locked<std::optional<framework::Shortcut>>>();
  state->transcription_task = std::make_shared<Locked<std::optional<framework::TaskHandle>>>();
  state->action_task = std::make_shared<Locked<std::optional<framework::TaskHandle>>>();
  state->recording_mode = std::make_shared<Locked<RecordingMode>>(RecordingMode::Toggle);
  state->ptt_key_held = std::make_shared<std::atomic<bool>>(false);
  state->ptt_release_pending = std::make_shared<std::atomic<bool>>(false);
  state->ptt_shortcut = std::make_shared<Locked<std::optional<framework::Shortcut>>>();
  state->cancel_requested = std::make_shared<std::atomic<bool>>(false);
  state->escape_pressed_once = std::make_shared<std::atomic<bool>>(false);
  state->escape_timer_task = std::make_shared<Locked<std::optional<framework::TaskHandle>>>();
  // The slot exists from the start but holds a null pointer until set_window_manager fills it.
  state->window_manager = std::make_shared<Locked<std::shared_ptr<const window_manager::WindowManager>>>();
  state->recording_config_cache = std::make_shared<RecordingConfigCache>();
  using namespace std::chrono_literals;
  framework::HttpClientOptions options;
  options.connect_timeout = 10s;
  // Runs until the body has been read, so it also bounds a streamed response.
  options.timeout = 30s;
  options.max_idle_per_host = 5;
  state->http_client = build_http_client(options);
  return state;
}

// The pointer is copied under the slot's mutex, so the caller's copy keeps that manager alive even
// if another thread replaces it meanwhile.
std::shared_ptr<const window_manager::WindowManager> AppState::get_window_manager() const {
  return window_manager->get();
}

void AppState::set_window_manager(std::shared_ptr<const window_manager::WindowManager> manager) {
  window_manager->set(std::move(manager));
}

}  // namespace wexlor::state
