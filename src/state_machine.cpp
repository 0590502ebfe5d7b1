/*
 * Keeps the recording state within a fixed table of transitions and logs every attempt. The plain
 * machine checks or forces a move. The unified state wraps it with a mutex, decides when a refused
 * move is forced for recovery, and counts the recordings begun. The machine's state and the
 * unified copy of it are changed under the same lock, so they stay in step.
 */
#include "state_machine.hpp"

#include "framework/logging.hpp"
#include "utils/format.hpp"
#include "utils/log.hpp"

namespace wexlor::state_machine {

namespace {

constexpr const char* kTarget = "wexlor_app_lib::state_machine";

using framework::log::Level;

std::string flow(RecordingState from, RecordingState to) {
  return std::string(log_name(from)) + " -> " + std::string(log_name(to));
}

}  // namespace

// The switch has no default, so a compiler can warn when a new state lacks a name here; the final
// return serves only values outside the enumeration.
std::string_view log_name(RecordingState state) {
  switch (state) {
    case RecordingState::Idle:
      return "Idle";
    case RecordingState::Starting:
      return "Starting";
    case RecordingState::Recording:
      return "Recording";
    case RecordingState::Stopping:
      return "Stopping";
    case RecordingState::Transcribing:
      return "Transcribing";
    case RecordingState::ExecutingAction:
      return "ExecutingAction";
    case RecordingState::Error:
      return "Error";
  }
  return "Idle";
}

std::string_view page_name(RecordingState state) {
  switch (state) {
    case RecordingState::Idle:
      return "idle";
    case RecordingState::Starting:
      return "starting";
    case RecordingState::Recording:
      return "recording";
    case RecordingState::Stopping:
      return "stopping";
    case RecordingState::Transcribing:
      return "transcribing";
    case RecordingState::ExecutingAction:
      return "executingAction";
    case RecordingState::Error:
      return "error";
  }
  return "idle";
}

// The usual path is Idle, Starting, Recording, Stopping, Transcribing, then Idle directly or by
// way of ExecutingAction. Error can be entered from every state but left only for Idle, so a new
// recording after a failure has to pass through Idle first.
bool transition_allowed(RecordingState from, RecordingState to) {
  using S = RecordingState;
  // Asking for the present state again succeeds, so a repeated request is not treated as a
  // failure.
  if (from == to) return true;
  switch (from) {
    case S::Idle:
      return to == S::Starting || to == S::Error;
    case S::Starting:
      return to == S::Idle || to == S::Recording || to == S::Error;
    case S::Recording:
      return to == S::Stopping || to == S::Error;
    case S::Stopping:
      return to == S::Idle || to == S::Transcribing || to == S::Error;
    case S::Transcribing:
      return to == S::Idle || to == S::ExecutingAction || to == S::Error;
    case S::ExecutingAction:
      return to == S::Idle || to == S::Error;
    case S::Error:
      return to == S::Idle;
  }
  return false;
}

// A refused move returns before machine_state_ is touched, so the caller may still try force_state
// from the same starting point.
framework::Result<void, TransitionError> RecordingStateMachine::transition_to(RecordingState to) {
  using S = RecordingState;
  const RecordingState from = machine_state_;
  log_info(kTarget, "[FLOW] Attempting state transition: " + flow(from, to));
  if (!transition_allowed(from, to)) {
    log_error(kTarget, "[FLOW] State transition INVALID: " + flow(from, to));
    return TransitionError{"Transition not allowed by state machine rules", from, to};
  }
  log_info(kTarget, "[FLOW] State transition VALID: " + flow(from, to));
  machine_state_ = to;
  if (from == S::Transcribing && to == S::Idle) {
    log_info(kTarget, "[FLOW] Completed transcription flow (voice-to-text), now idle");
  } else if (from == S::Transcribing && to == S::ExecutingAction) {
    log_info(kTarget, "[FLOW] Starting action execution (voice-to-action)");
  } else if (from == S::ExecutingAction && to == S::Idle) {
    log_info(kTarget, "[FLOW] Action execution complete, now idle");
  } else if (from == S::Error) {
    log_warn(kTarget, "[FLOW] Recovering from error state to " + std::string(log_name(to)));
  } else if (to == S::Error) {
    log_error(kTarget, "[FLOW] Entered error state from " + std::string(log_name(from)));
  }
  return {};
}

// Sets the state whatever the table says; the table is consulted only to log that the move would
// have been refused.
void RecordingStateMachine::force_state(RecordingState to) {
  const RecordingState from = machine_state_;
  log_warn(kTarget, "[FLOW] FORCE setting state from " + std::string(log_name(from)) + " to " +
                        std::string(log_name(to)) + " (bypassing validation)");
  if (!transition_allowed(from, to)) {
    log_error(kTarget, "[FLOW] WARNING: Forced transition " + flow(from, to) + " would normally be INVALID");
  }
  machine_state_ = to;
}

framework::Result<RecordingState> UnifiedRecordingState::transition_with_fallback(
    RecordingState to, const std::optional<std::string>& error_text) {
  // Held from reading the old state to storing the new one, so two threads cannot both judge their
  // move from the same old state, and current() sees the state before or after a change.
  std::lock_guard lock(mutex_);
  const RecordingState old = current_state_;
  if (state_machine_.transition_to(to)) {
    count_start(old, to);
    current_state_ = to;
    return to;
  }
  const std::string from_to = std::string(log_name(old)) + " to " + std::string(log_name(to));
  log_debug(kTargetApp, "update_recording_state: " + std::string(log_name(old)) + " -> " + std::string(log_name(to)) +
                            ", error: " + utils::debug_form(error_text));
  // An error text turns a refused return to Idle into a recovery. Recording to Idle is not in the
  // table: with an error text it is forced, without one it is blocked and Recording stays.
  const bool force = to == RecordingState::Error ||
                     (to == RecordingState::Idle && (old == RecordingState::Error || error_text.has_value()));
  if (force) {
    log_warn(kTargetApp, "Will force state transition from " + from_to + " for recovery");
    state_machine_.force_state(to);
    count_start(old, to);
    current_state_ = to;
    return to;
  }
  log_error(kTargetApp, "Invalid state transition from " + from_to + " - transition blocked");
  // Neither the machine nor current_state_ has changed here, so the caller can go on with the
  // state it had.
  return framework::err("Cannot transition from " + from_to);
}

framework::JsonValue recording_state_payload(RecordingState state, std::optional<std::string> error) {
  return framework::typescript::json_of(RecordingStatePayload{std::move(error), PageName{state}});
}

RecordingState UnifiedRecordingState::current() const {
  std::lock_guard lock(mutex_);
  return current_state_;
}

std::uint64_t UnifiedRecordingState::recordings_started() const {
  std::lock_guard lock(mutex_);
  return recordings_started_;
}

// Changes the counter without locking, so the caller must already hold mutex_, as
// transition_with_fallback does.
void UnifiedRecordingState::count_start(RecordingState old, RecordingState to) {
  // Counts a recording once: Idle to Starting adds one, and the following Starting to Recording
  // adds nothing because the old state is Starting. Repeating Starting or Recording adds nothing
  // either.
  const bool begins =
      (to == RecordingState::Starting && old != RecordingState::Starting) ||
      (to == RecordingState::Recording && old != RecordingState::Starting && old != RecordingState::Recording);
  if (begins) ++recordings_started_;
}

}  // namespace wexlor::state_machine
