/*
 * Tracks the phase of a voice action and tells the pages about each change. set_phase and
 * cancel_running store the new phase under its lock, release it, and pass the change to announce,
 * which logs it and emits the matching event. Tool steps go through Progress, which limits how
 * often they are sent and keeps only the newest; other phases first push out the waiting step, so
 * events keep their order. Cancellation is a separate atomic flag that the running work has to
 * poll. Phase, tool name and progress each have their own mutex.
 */
#include "services/action_state.hpp"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/clock.hpp"
#include "framework/http.hpp"
#include "framework/runtime.hpp"
#include "utils/log.hpp"
#include "utils/unicode.hpp"
#include "vocabulary/events.hpp"

namespace wexlor::services::action_state {

namespace unicode = utils::unicode;

namespace {

constexpr std::string_view kTarget = "wexlor_app_lib::services::action_state";

// A tool name's first word and the progress form that replaces it.
struct Verb {
  std::string_view word;
  std::string_view step;
};
// Compared with the whole first word after lower-casing, so entries must be lower case and their
// order does not matter. A verb missing here stays as it is: "searchNotes" becomes "search notes".
constexpr std::array<Verb, 15> kVerbs = {{
    {"create", "Creating"},
    {"update", "Updating"},
    {"delete", "Deleting"},
    {"remove", "Removing"},
    {"fetch", "Fetching"},
    {"invite", "Inviting"},
    {"send", "Sending"},
    {"add", "Adding"},
    {"get", "Getting"},
    {"set", "Setting"},
    {"assign", "Assigning"},
    {"schedule", "Scheduling"},
    {"generate", "Generating"},
    {"move", "Moving"},
    {"append", "Appending"},
}};

// Puts a backslash before quotes and backslashes, so the end of the text stays recognizable in a
// log line: say "hi" becomes "say \"hi\"". Other characters, line breaks included, pass unchanged.
std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

void emit(framework::App& app, const char* event, const framework::JsonValue& payload) {
  (void)app.emit(event, payload);
}

}  // namespace

// These names are also the "type" value in the JSON form of a phase, so renaming one changes what
// readers of that JSON receive. The return after the switch covers a value outside the enum.
std::string_view kind_name(ActionPhase::Kind kind) {
  switch (kind) {
    case ActionPhase::Kind::Idle:
      return "Idle";
    case ActionPhase::Kind::Initializing:
      return "Initializing";
    case ActionPhase::Kind::Processing:
      return "Processing";
    case ActionPhase::Kind::ExecutingTool:
      return "ExecutingTool";
    case ActionPhase::Kind::Complete:
      return "Complete";
    case ActionPhase::Kind::Error:
      return "Error";
  }
  return "Idle";
}

// "data" is present only for phases that carry text; for the others the key is absent, not null.
framework::JsonValue to_json(const ActionPhase& phase) {
  framework::JsonValue out = framework::JsonValue::object();
  out["type"] = kind_name(phase.kind);
  if (phase.carries_text()) out["data"] = phase.text;
  return out;
}

std::string log_form(const ActionPhase& phase) {
  std::string out(kind_name(phase.kind));
  if (phase.carries_text()) out += "(" + in_quotes(framework::http_body_excerpt(phase.text)) + ")";
  return out;
}

// Turns a camel-case identifier into a readable step. "createCalendarEvent" is first spaced and
// lowered to "create calendar event", then split into words, and the known verb is swapped:
// "Creating calendar event". Each capital starts a new word, so "getURL" gives "Getting u r l".
std::string format_tool_name(std::string_view identifier) {
  std::string spaced;
  bool first = true;
  for (const auto& c : unicode::chars(identifier)) {
    if (!first && unicode::is_uppercase(c.value)) spaced += ' ';
    first = false;
    // Only A to Z are lowered. Another uppercase letter also gets a space before it, but its bytes
    // are copied as they are.
    if (c.value >= 'A' && c.value <= 'Z') {
      spaced += static_cast<char>(c.value - 'A' + 'a');
    } else {
      spaced.append(identifier.substr(c.offset, c.length));
    }
  }

  // The words are views into `spaced`, which therefore must not change from here on.
  std::vector<std::string_view> words;
  std::size_t start = std::string::npos;
  const std::string_view text = spaced;
  for (const auto& c : unicode::chars(text)) {
    if (unicode::is_white_space(c.value)) {
      // `start` is npos while between words, so a run of several spaces adds no empty word.
      if (start != std::string::npos) words.push_back(text.substr(start, c.offset - start));
      start = std::string::npos;
    } else if (start == std::string::npos) {
      start = c.offset;
    }
  }
  if (start != std::string::npos) words.push_back(text.substr(start));
  // Empty or blank input has no first word to look up and is returned as it is.
  if (words.empty()) return spaced;

  std::string out(words[0]);
  for (const Verb& verb : kVerbs) {
    if (verb.word == words[0]) {
      out = verb.step;
      break;
    }
  }
  for (std::size_t i = 1; i < words.size(); ++i) {
    out += ' ';
    out.append(words[i]);
  }
  return out;
}

// Unlike "data" in a phase, "step_name" is always present and is null when there is no step.
framework::JsonValue to_json(const ActionStateResponse& response) {
  framework::JsonValue out = framework::JsonValue::object();
  out["phase"] = to_json(response.phase);
  out["can_cancel"] = response.can_cancel;
  out["step_name"] = response.step_name ? framework::JsonValue(*response.step_name) : framework::JsonValue(nullptr);
  return out;
}

framework::JsonValue tool_payload(std::string_view tool_name) {
  // The same record for the tool's start and its end.
  return vocabulary::events::payload(vocabulary::events::kActionTool,
                                     vocabulary::events::ToolPayload{std::string(tool_name)});
}

framework::JsonValue error_payload(std::string_view step_name, std::string_view details) {
  return vocabulary::events::payload(
      vocabulary::events::kActionError,
      vocabulary::events::ActionErrorPayload{std::string(step_name), std::string(details)});
}

// Limits the rate of tool events. It has one waiting slot, the time of the last send and at most
// one sleeping flush task, all guarded by `mutex`. It is held by shared_ptr because that task may
// wake after the manager has let go of it.
struct ActionStateManager::Progress {
  std::mutex mutex;
  struct Pending {
    const char* event;
    framework::JsonValue payload;
  };
  // A newer event overwrites the one waiting here, and the overwritten one is never sent.
  std::optional<Pending> pending;
  // The minimum means nothing has been sent yet. queue tests for it before subtracting, since the
  // distance from the minimum to now would overflow the duration.
  framework::Clock::time_point last_sent = framework::Clock::time_point::min();
  bool flush_scheduled = false;

  // mutex held.
  void send_pending(framework::App& app) {
    if (!pending) return;
    emit(app, pending->event, pending->payload);
    pending.reset();
    last_sent = framework::Clock::now();
  }

  // Sends at once when the interval has passed, otherwise leaves the event to a delayed flush.
  // With interval T and a send at 0, an event at T/4 schedules a flush 3T/4 later, one at T/2
  // takes its place, and at T only the second goes out. Emitting happens with `mutex` held, so
  // nothing called from there may enter queue or flush again.
  void queue(const std::shared_ptr<Progress>& self, framework::App& app, const char* event,
             framework::JsonValue payload) {
    std::lock_guard lock(mutex);
    pending = Pending{event, std::move(payload)};
    const auto now = framework::Clock::now();
    if (!flush_scheduled &&
        (last_sent == framework::Clock::time_point::min() || now - last_sent >= kProgressInterval)) {
      send_pending(app);
      return;
    }
    // The flush already sleeping will send whatever is in the slot when it wakes, so this event
    // needs no task of its own.
    if (flush_scheduled) return;
    flush_scheduled = true;
    const auto delay = last_sent + kProgressInterval - now;
    // The lambda captures nothing and gets everything as parameters, because these are kept in the
    // coroutine frame, while captures would vanish with the lambda when queue returns. `progress`
    // keeps the state alive through the sleep; the App is held only by reference.
    auto flush = [](std::shared_ptr<Progress> progress, framework::App& target,
                    framework::Clock::duration wait) -> framework::Task<void> {
      co_await target.runtime().sleep(wait);
      std::lock_guard guard(progress->mutex);
      // Cleared even when the slot turns out empty, for instance after a forced flush; otherwise
      // no later event could schedule a task.
      progress->flush_scheduled = false;
      progress->send_pending(target);
    };
    app.runtime().spawn(flush(self, app, delay));
  }

  // Sends the waiting event without regard to the interval. A sleeping flush is not cancelled; it
  // later finds an empty slot or a newer event.
  void flush(framework::App& app) {
    std::lock_guard lock(mutex);
    send_pending(app);
  }
};

// Created on first use under its own lock, so concurrent first callers share one object.
std::shared_ptr<ActionStateManager::Progress> ActionStateManager::progress() {
  std::lock_guard lock(progress_init_);
  if (!progress_) progress_ = std::make_shared<Progress>();
  return progress_;
}

// Shares the slot with tool starts: when a tool ends while its start is still waiting, only the
// end is sent.
void ActionStateManager::announce_tool_done(std::string_view tool_name, framework::App& app) {
  auto shared = progress();
  shared->queue(shared, app, vocabulary::events::kActionToolDone, tool_payload(tool_name));
}

void ActionStateManager::flush_events(framework::App& app) { progress()->flush(app); }

// Accepts any phase without checking the transition. The old phase is read only for the log line.
void ActionStateManager::set_phase(ActionPhase phase, framework::App& app) {
  const ActionPhase old = get_phase();
  {
    std::unique_lock lock(phase_mutex_);
    current_phase_ = phase;
  }
  if (phase.kind == ActionPhase::Kind::ExecutingTool) {
    std::unique_lock lock(tool_mutex_);
    // Kept after the phase moves on, so that a later error can name the tool that ran last.
    current_tool_ = phase.text;
  }
  announce(old, phase, app);
}

// Turns a running action into an Error phase with the given text; returns false and changes
// nothing when no action is running. Test and change share one lock, so a second call right after
// the first finds Error and does not announce the cancellation again.
bool ActionStateManager::cancel_running(std::string text, framework::App& app) {
  ActionPhase phase = ActionPhase::error(std::move(text));
  ActionPhase old;
  {
    std::unique_lock lock(phase_mutex_);
    const auto kind = current_phase_.kind;
    if (kind != ActionPhase::Kind::Initializing && kind != ActionPhase::Kind::Processing &&
        kind != ActionPhase::Kind::ExecutingTool) {
      return false;
    }
    old = current_phase_;
    current_phase_ = phase;
    // Set while the phase lock is held, so whoever reads the new phase through get_phase also sees
    // the flag.
    cancelled_.store(true, std::memory_order_release);
  }
  log_info(kTarget, "[ACTION] Cancelling active action");
  log_info(kTarget, "[ACTION] Cancellation requested");
  flush_events(app);  // a tool step still waiting must not follow the cancellation
  emit(app, vocabulary::events::kActionCancelled, framework::JsonValue(nullptr));
  announce(old, phase, app);
  return true;
}

// Called without the phase lock, so emitting does not block readers of the phase. A tool step goes
// to the rate-limited queue; every other phase takes the progress mutex for its own event.
void ActionStateManager::announce(const ActionPhase& old, const ActionPhase& phase, framework::App& app) {
  log_info(kTarget, "[ACTION] Phase transition: " + log_form(old) + " -> " + log_form(phase));

  auto shared = progress();
  if (phase.kind == ActionPhase::Kind::ExecutingTool) {
    shared->queue(shared, app, vocabulary::events::kActionTool, tool_payload(phase.text));
    log_debug(kTarget, "[ACTION] Emitted action-tool event: " + framework::http_body_excerpt(phase.text));
    return;
  }
  // The progress still waiting goes first, then this phase's event, under one lock so no other
  // caller's event comes in between.
  std::lock_guard order(shared->mutex);
  // Not flush, which would lock the mutex already held here.
  shared->send_pending(app);

  switch (phase.kind) {
    case ActionPhase::Kind::Idle:
      break;
    case ActionPhase::Kind::Initializing:
      log_debug(kTarget, "[ACTION] Waiting for toast ready signal");
      break;
    case ActionPhase::Kind::Processing:
      emit(app, vocabulary::events::kActionStarted, kProcessingStepText);
      log_debug(kTarget, "[ACTION] Emitted action-started event");
      break;
    case ActionPhase::Kind::ExecutingTool:
      break;
    case ActionPhase::Kind::Complete:
      emit(app, vocabulary::events::kActionComplete, phase.text);
      log_info(kTarget, "[ACTION] Emitted action-complete event: " + framework::http_body_excerpt(phase.text));
      break;
    case ActionPhase::Kind::Error: {
      std::string tool;
      {
        // Taken while the progress mutex is held. set_phase releases the tool lock before it calls
        // announce, so the two are not taken in the opposite order; keep it that way to avoid a
        // deadlock.
        std::shared_lock lock(tool_mutex_);
        tool = current_tool_;
      }
      // An error before any tool ran is labelled "Action"; after "createTask" it is labelled
      // "Creating task".
      const std::string step = tool.empty() ? std::string("Action") : format_tool_name(tool);
      emit(app, vocabulary::events::kActionError, error_payload(step, phase.text));
      log_error(kTarget, "[ACTION] Emitted action-error event: " + framework::http_body_excerpt(phase.text));
      break;
    }
  }
}

ActionPhase ActionStateManager::get_phase() const {
  std::shared_lock lock(phase_mutex_);
  return current_phase_;
}

// Works from a single copy of the phase, so the step name and can_cancel belong to the same
// moment. The three phases that set can_cancel are those cancel_running accepts; change both
// together.
ActionStateResponse ActionStateManager::get_state() const {
  ActionStateResponse response;
  response.phase = get_phase();
  switch (response.phase.kind) {
    case ActionPhase::Kind::Idle:
      break;
    case ActionPhase::Kind::Initializing:
      response.can_cancel = true;
      response.step_name = "Starting";
      break;
    case ActionPhase::Kind::Processing:
      response.can_cancel = true;
      response.step_name = kProcessingStepText;
      break;
    case ActionPhase::Kind::ExecutingTool:
      response.can_cancel = true;
      response.step_name = format_tool_name(response.phase.text);
      break;
    case ActionPhase::Kind::Complete:
    case ActionPhase::Kind::Error:
      response.step_name = response.phase.text;
      break;
  }
  return response;
}

// Prepares for the next action without emitting anything. The tool name is cleared too, or an
// early error of the next action would carry the previous tool's label.
void ActionStateManager::reset() {
  {
    std::unique_lock lock(phase_mutex_);
    current_phase_ = ActionPhase::idle();
  }
  {
    std::unique_lock lock(tool_mutex_);
    current_tool_.clear();
  }
  cancelled_.store(false, std::memory_order_release);
  log_debug(kTarget, "[ACTION] State reset to Idle");
}

// Raises the flag only: the phase stays and no event is sent, unlike cancel_running.
void ActionStateManager::cancel() {
  cancelled_.store(true, std::memory_order_release);
  log_info(kTarget, "[ACTION] Cancellation requested");
}

bool ActionStateManager::is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }

// Lowers the flag but keeps phase and tool name, which reset would clear as well.
void ActionStateManager::clear_cancel() { cancelled_.store(false, std::memory_order_release); }

}  // namespace wexlor::services::action_state
