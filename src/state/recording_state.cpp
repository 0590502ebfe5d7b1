#include "state/recording_state.hpp"

#include <utility>

#include "config/windows.hpp"
#include "framework/panic.hpp"
#include "state/app_state.hpp"
#include "utils/log.hpp"
#include "vocabulary/events.hpp"

namespace wexlor::state {

using state_machine::RecordingState;

namespace {

std::shared_ptr<AppState> require_state(framework::App& app) {
  auto state = app.try_state<AppState>();
  if (!state) framework::panic("the application state is not registered");
  return state;
}

}  // namespace

void update_recording_state(framework::App& app, RecordingState state, std::optional<std::string> error) {
  const auto recording_state = require_state(app)->recording_state;
  // Two changes made at once on different threads would otherwise each queue their broadcast
  // after the other's change, and the pages could be left showing the older state. Off the main
  // thread a broadcast is only queued, so the lock is never held across a wait.
  std::lock_guard order(recording_state->broadcast_mutex());
  RecordingState resulting = state;
  if (auto moved = recording_state->transition_with_fallback(state, error)) {
    resulting = *moved;
    log_debug(kTargetApp, "Successfully transitioned to state: " + std::string(state_machine::log_name(resulting)));
  } else {
    log_error(kTargetApp, "Failed to transition state: " + moved.error_text());
    resulting = recording_state->current();
  }

  const auto payload = state_machine::recording_state_payload(resulting, std::move(error));
  (void)app.emit(vocabulary::events::kRecordingStateChanged, payload);
  // Sending through the pill reaches every listener again; without a pill the send fails and
  // only the second delivery is skipped.
  (void)app.emit_via(config::windows::kPill, vocabulary::events::kRecordingStateChanged, payload);
}

RecordingState get_recording_state(framework::App& app) { return require_state(app)->recording_state->current(); }

}  // namespace wexlor::state
