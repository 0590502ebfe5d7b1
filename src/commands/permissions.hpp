#pragma once
// Checking and requesting the system grants: microphone access, accessibility trust, and the
// automation probe of the paste fallback. A refused grant is an answer (false), never an error.
// The requests tell every window how they ended with "microphone-granted"/"-denied" and
// "accessibility-granted"/"-denied" (null payload).
//
// Thread affinity: every operation runs as a runtime task. The platform queries are synchronous
// calls on the worker that runs the task; the waits between them are timer waits that hold no
// thread; the probe's child program is waited for on the blocking pool. Nothing is locked, so
// overlapping calls are independent.

#include <chrono>
#include <vector>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/permissions.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"

namespace wexlor::commands::permissions {

inline constexpr char kTarget[] = "wexlor_app_lib::commands::permissions";

// A check asks at most this often, waiting kCheckRetryDelay between two queries: a grant the
// system is still settling is seen, a refusal costs about 400 ms.
inline constexpr int kCheckAttempts = 3;
inline constexpr std::chrono::milliseconds kCheckRetryDelay{200};
// A request is followed by one re-query this long after it, answered or not by the user.
inline constexpr std::chrono::milliseconds kRequestSettleDelay{500};

// Whether microphone access is granted; up to three queries.
framework::Task<bool> check_microphone_permission(framework::App& app);
// Whether the process is trusted for accessibility (synthetic key events); the same loop. Text
// insertion calls it before every paste.
framework::Task<bool> check_accessibility_permission(framework::App& app);

// Asks for microphone access unless it is granted already, then answers the state 500 ms later
// and sends the matching event.
framework::Task<bool> request_microphone_permission(framework::App& app);
// Shows the accessibility prompt unless trusted already; the same shape.
framework::Task<bool> request_accessibility_permission(framework::App& app);

// Runs the read-only automation probe: true when it succeeded, false when the system refused
// it, otherwise an error: "Failed to run AppleScript: {e}" when it could not start, "AppleScript
// error: {stderr}" for any other failure.
framework::Task<framework::Result<bool>> test_automation_permission(framework::App& app);

// The probe's outcome classified as above (logs the verdict).
// The module's commands, for the command table.
std::vector<framework::command::Command> commands();

framework::Result<bool> classify_automation_probe(const framework::Result<framework::ProbeExit>& outcome);

}  // namespace wexlor::commands::permissions
