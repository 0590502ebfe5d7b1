#pragma once
// The recording states, their transition table, the guarded current state and the payload of
// `recording-state-changed`. Changing the application's state and broadcasting it:
// state/recording_state.hpp.
//
// Thread affinity: UnifiedRecordingState may be used from any thread; RecordingStateMachine is a
// plain value guarded by its owner; the rest is pure.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "framework/command_types.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"

namespace wexlor::state_machine {

enum class RecordingState { Idle = 0, Starting, Recording, Stopping, Transcribing, ExecutingAction, Error };

inline constexpr RecordingState kAllRecordingStates[] = {
    RecordingState::Idle,         RecordingState::Starting,        RecordingState::Recording, RecordingState::Stopping,
    RecordingState::Transcribing, RecordingState::ExecutingAction, RecordingState::Error};

// "Idle", "Starting", ... as logs show them.
std::string_view log_name(RecordingState state);
// "idle", "starting", ..., "executingAction", "error" as the pages receive them.
std::string_view page_name(RecordingState state);

// A state as the pages receive it (its page name); the pages' contract module declares the union
// of the page names as RecordingStateName.
struct PageName {
  RecordingState state = RecordingState::Idle;
  static constexpr std::string_view kTypeScript = "RecordingStateName";
  framework::JsonValue to_json() const { return std::string(page_name(state)); }
};

// The payload of `recording-state-changed`: "error" (the text or null) then "state".
struct RecordingStatePayload {
  std::optional<std::string> error;
  PageName state;
  static constexpr auto fields() {
    using framework::typescript::field;
    return std::tuple{field("error", &RecordingStatePayload::error), field("state", &RecordingStatePayload::state)};
  }
};

// Whether the table admits from → to (a state to itself always is).
bool transition_allowed(RecordingState from, RecordingState to);

struct TransitionError {
  std::string message = "Transition not allowed by state machine rules";
  RecordingState from = RecordingState::Idle;
  RecordingState to = RecordingState::Idle;
};

class RecordingStateMachine {
 public:
  RecordingState machine_state() const { return machine_state_; }
  // Applies the table; on refusal nothing changes.
  framework::Result<void, TransitionError> transition_to(RecordingState to);
  // Sets the state without the table.
  void force_state(RecordingState to);

 private:
  RecordingState machine_state_ = RecordingState::Idle;
};

class UnifiedRecordingState {
 public:
  // Answers the resulting state, or "Cannot transition from {old} to {new}". Refused requests to
  // Error, and to Idle from Error or with an error text, are forced for recovery.
  framework::Result<RecordingState> transition_with_fallback(RecordingState to,
                                                             const std::optional<std::string>& error_text);
  RecordingState current() const;
  // How many recordings have begun (entered Starting, or Recording other than from Starting) in
  // this process: a delayed task compares it with the count it saw to leave a newer recording
  // alone.
  std::uint64_t recordings_started() const;

  // Held by state::update_recording_state from a change until its broadcast is queued, so the
  // pages hear the changes in the order they were made. Lock order: before the state's own lock.
  std::mutex& broadcast_mutex() { return broadcast_mutex_; }

 private:
  void count_start(RecordingState old, RecordingState to);  // mutex_ held

  std::mutex broadcast_mutex_;
  mutable std::mutex mutex_;
  RecordingStateMachine state_machine_;
  RecordingState current_state_ = RecordingState::Idle;
  std::uint64_t recordings_started_ = 0;
};

// The payload of `recording-state-changed`, the one builder of it.
framework::JsonValue recording_state_payload(RecordingState state, std::optional<std::string> error);

}  // namespace wexlor::state_machine
