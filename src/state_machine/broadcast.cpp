/*
 * Moves the shared recording state and tells the pages what it became. A call to
 * update_recording_state fetches the AppState, hands the request to transition_with_fallback, logs
 * the outcome, then emits one payload twice: through the app and through the pill. The state sent
 * is the one that resulted, which after a refusal is the current state and not the requested one.
 */
#include "state_machine/broadcast.hpp"

#include <utility>

#include "framework/panic.hpp"
#include "state/app_state.hpp"
#include "utils/log.hpp"

namespace wexlor::state_machine {

namespace {

std::shared_ptr<state::AppState> require_state(framework::App& app) {
  auto state = app.try_state<state::AppState>();
  if (!state) framework::panic("the application state is not registered");
  return state;
}

}  // namespace

framework::JsonValue recording_state_payload(RecordingState state, std::optional<std::string> error) {
  framework::JsonValue payload = framework::JsonValue::object();
  payload["error"] = error ? framework::JsonValue(std::move(*error)) : framework::JsonValue();
  payload["state"] = page_name(state);
  return payload;
}

void update_recording_state(framework::App& app, RecordingState state, std::optional<std::string> error) {
  const auto recording_state = require_state(app)->recording_state;
  RecordingState resulting = state;
  if (auto moved = recording_state->transition_with_fallback(state, error)) {
    resulting = *moved;
    log_debug(kTargetApp, "Successfully transitioned to state: " + std::string(log_name(resulting)));
  } else {
    log_error(kTargetApp, "Failed to transition state: " + moved.error_text());
    // `resulting` still holds the refused request here, so it is replaced before the payload is
    // built; otherwise the pages would show a state this call never reached.
    resulting = recording_state->current();
  }

  const auto payload = recording_state_payload(resulting, std::move(error));
  (void)app.emit(kRecordingStateChangedEvent, payload);
  // Sending through the pill reaches every listener again; without a pill the send fails and
  // only the second delivery is skipped.
  (void)app.emit_via("pill", kRecordingStateChangedEvent, payload);
}

RecordingState get_recording_state(framework::App& app) { return require_state(app)->recording_state->current(); }

}  // namespace wexlor::state_machine
