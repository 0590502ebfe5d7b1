#pragma once
// Where the current voice action stands: its phase, the tool the orchestration service started
// last, and whether the user asked to cancel it. Every change of phase goes through
// ActionStateManager::set_phase, which also sends the event the toast page listens to.
//
// Thread affinity: any thread. The phase and the tool name have their own read-write locks and
// no operation holds both at once (set_phase releases the phase lock before it takes the tool
// lock); readers copy under the read lock and release it before doing anything else. Logging and
// events happen after the locks are released, so two set_phase calls racing each other may send
// their events in the other order than the one they stored their phases in. The cancellation
// flag is an atomic: stored with release ordering, loaded with acquire ordering.
//
// Progress events (action-tool, action-tool-done) reach the windows coalesced: at most one per
// kProgressInterval, the latest one winning, since the toast shows only the latest step; a flood
// of tool events from the service then costs the pages a frame's worth of work, not one script
// run each. Every other phase event first sends the progress event still waiting, then itself at
// once, so the final phase is never lost and the terminal events keep their order. The event lock
// is held while an event is handed to the framework (which only queues it off the main thread)
// and is never taken with the phase or tool lock held.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/ipc.hpp"

namespace wexlor::services::action_state {

inline constexpr char kProcessingStepText[] = "Working on it";

// One frame at 60 Hz.
inline constexpr std::chrono::milliseconds kProgressInterval{16};

struct ActionPhase {
  enum class Kind { Idle = 0, Initializing, Processing, ExecutingTool, Complete, Error };

  Kind kind = Kind::Idle;
  // The tool identifier (ExecutingTool), the final message (Complete) or the error text (Error).
  std::string text;

  static ActionPhase idle() { return {}; }
  static ActionPhase initializing() { return {Kind::Initializing, {}}; }
  static ActionPhase processing() { return {Kind::Processing, {}}; }
  static ActionPhase executing_tool(std::string tool) { return {Kind::ExecutingTool, std::move(tool)}; }
  static ActionPhase complete(std::string message) { return {Kind::Complete, std::move(message)}; }
  static ActionPhase error(std::string message) { return {Kind::Error, std::move(message)}; }

  bool carries_text() const { return kind == Kind::ExecutingTool || kind == Kind::Complete || kind == Kind::Error; }
  bool operator==(const ActionPhase&) const = default;
};

// "Idle", "Initializing", "Processing", "ExecutingTool", "Complete", "Error".
std::string_view kind_name(ActionPhase::Kind kind);
// {"type": name} or {"type": name, "data": text} for the three phases that carry a text.
framework::JsonValue to_json(const ActionPhase& phase);
// The name, then the text in double quotes inside parentheses when the phase carries one:
// ExecutingTool("createTask"). The text is the service's: a log line quotes an excerpt of it.
std::string log_form(const ActionPhase& phase);

// The step text shown for a tool identifier: "createTask" → "Creating task", "listProjects" →
// "list projects".
std::string format_tool_name(std::string_view identifier);

struct ActionStateResponse {
  ActionPhase phase;
  bool can_cancel = false;
  std::optional<std::string> step_name;
};
// {"phase", "can_cancel", "step_name"} in this order; step_name null when absent.
framework::JsonValue to_json(const ActionStateResponse& response);

// The payloads of action-tool / action-tool-done and of action-error.
framework::JsonValue tool_payload(std::string_view tool_name);
framework::JsonValue error_payload(std::string_view step_name, std::string_view details);

// One per process, registered as application state by the setup step.
class ActionStateManager {
 public:
  // Stores the phase (and, for ExecutingTool, the tool name), logs the transition and broadcasts
  // the phase's event to every window; a refused event is dropped.
  void set_phase(ActionPhase phase, framework::App& app);
  // action-tool-done for the tool, coalesced with action-tool like a phase's progress event.
  void announce_tool_done(std::string_view tool_name, framework::App& app);
  // Sends the progress event still waiting, if any, now.
  void flush_events(framework::App& app);
  ActionPhase get_phase() const;
  ActionStateResponse get_state() const;
  // Back to Idle without an event; forgets the tool and clears the cancellation flag.
  void reset();
  void cancel();
  // Cancels the action that is still running (Initializing, Processing, ExecutingTool): sets the
  // cancellation flag, sends action-cancelled, then goes to Error with text as set_phase does.
  // An action that has already ended (Complete, Error) keeps its outcome shown, and Idle has
  // nothing to cancel: both are left as they are, with no event. The test and the change of
  // phase are one step under the phase lock, so an action that ends meanwhile is not rewritten.
  // Answers whether it cancelled.
  bool cancel_running(std::string text, framework::App& app);
  bool is_cancelled() const;
  void clear_cancel();

 private:
  // The log record and the event of a phase already stored.
  void announce(const ActionPhase& old, const ActionPhase& phase, framework::App& app);

  mutable std::shared_mutex phase_mutex_;
  ActionPhase current_phase_;
  mutable std::shared_mutex tool_mutex_;
  std::string current_tool_;
  std::atomic<bool> cancelled_{false};

  struct Progress;
  // Shared with the delayed flush, which may outlive a call but not the application's runtime.
  std::shared_ptr<Progress> progress_;
  std::shared_ptr<Progress> progress();
  std::mutex progress_init_;
};

}  // namespace wexlor::services::action_state
