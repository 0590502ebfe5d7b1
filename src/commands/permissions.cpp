/*
 * Answers whether microphone, accessibility and automation access are granted, and asks for the
 * first two. Checks poll the platform through one shared retry loop. Requests query first, prompt
 * only when the grant is missing, wait once, query again and emit an event that matches the
 * answer. The automation probe runs a child program, and a separate plain function turns its exit
 * status and error output into granted, refused or failed.
 */
#include "commands/permissions.hpp"

#include <functional>
#include <string>
#include <string_view>

#include "framework/platform.hpp"
#include "framework/runtime.hpp"
#include "framework/text.hpp"
#include "utils/log.hpp"
#include "vocabulary/events.hpp"

namespace wexlor::commands::permissions {

namespace {

using framework::JsonValue;

// The texts of one grant's retry loop.
struct CheckTexts {
  // These views own nothing. The callers fill them from string literals, which last for the whole
  // program.
  std::string_view start;
  std::string_view authorized;
  std::string_view refused_prefix;  // followed by the attempt count and " attempts"
};

// Both `query` and `texts` are references, and callers pass temporaries. These live until the end
// of the full expression, so the call must be awaited in the expression that makes it; a task
// stored and awaited later would read destroyed objects.
framework::Task<bool> check_with_retries(framework::App& app, const std::function<bool()>& query,
                                         const CheckTexts& texts) {
  log_info(kTarget, texts.start);
  // The limit is tested after the query and before the sleep, so the last refusal is answered
  // without another wait. With three attempts and a 200 ms delay, a steady refusal runs query,
  // wait, query, wait, query, and logs "after 3 attempts". A grant seen on the second query
  // answers true after one wait.
  for (int attempt = 1;; ++attempt) {
    if (query()) {
      log_info(kTarget, texts.authorized);
      co_return true;
    }
    if (attempt >= kCheckAttempts) {
      log_warn(kTarget, std::string(texts.refused_prefix) + std::to_string(attempt) + " attempts");
      co_return false;
    }
    log_debug(kTarget, "Permission check returned false, retrying... (attempt " + std::to_string(attempt) + "/" +
                           std::to_string(kCheckAttempts) + ")");
    co_await app.runtime().sleep(kCheckRetryDelay);
  }
}

// A failed emission is ignored: the answer still reaches the caller.
void send(framework::App& app, const char* event) { (void)app.emit(event, JsonValue(nullptr)); }

}  // namespace

framework::Task<bool> check_microphone_permission(framework::App& app) {
  auto& grants = app.platform().permissions();
  co_return co_await check_with_retries(app, [&grants] { return grants.microphone_granted(); },
                                        {"Checking microphone permissions", "Microphone permission is authorized",
                                         "Microphone permission is not authorized after "});
}

framework::Task<bool> check_accessibility_permission(framework::App& app) {
  auto& grants = app.platform().permissions();
  co_return co_await check_with_retries(
      app, [&grants] { return grants.accessibility_trusted(); },
      {"Checking accessibility permissions for keyboard simulation", "Accessibility permission is authorized",
       "Accessibility permission is not authorized after "});
}

// The granted event is sent even when nothing had to be asked, so a window listening for the
// outcome hears it on this path too, without the settling delay.
framework::Task<bool> request_microphone_permission(framework::App& app) {
  auto& grants = app.platform().permissions();
  if (grants.microphone_granted()) {
    log_info(kTarget, "Microphone permission already granted");
    log_info(kTarget, "Emitting microphone-granted event");
    send(app, vocabulary::events::kMicrophoneGranted);
    co_return true;
  }
  log_info(kTarget, "Requesting microphone permissions");
  (void)grants.request_microphone();  // its own failure changes nothing: the re-query tells
  // A single query follows the wait, not the retry loop. A user who has not answered the prompt by
  // then counts as denied, both in the event and in the answer; a grant given later shows up in
  // the next check.
  co_await app.runtime().sleep(kRequestSettleDelay);
  if (grants.microphone_granted()) {
    log_info(kTarget, "Microphone permission granted");
    send(app, vocabulary::events::kMicrophoneGranted);
    co_return true;
  }
  log_warn(kTarget, "Microphone permission denied");
  send(app, vocabulary::events::kMicrophoneDenied);
  co_return false;
}

framework::Task<bool> request_accessibility_permission(framework::App& app) {
  auto& grants = app.platform().permissions();
  if (grants.accessibility_trusted()) {
    log_info(kTarget, "Accessibility permission already granted");
    log_info(kTarget, "Emitting accessibility-granted event");
    send(app, vocabulary::events::kAccessibilityGranted);
    co_return true;
  }
  log_info(kTarget, "Requesting accessibility permissions");
  grants.prompt_accessibility();
  co_await app.runtime().sleep(kRequestSettleDelay);
  // Read once and kept, so that the log line, the event and the answer cannot disagree if the
  // grant changes in between.
  const bool trusted = grants.accessibility_trusted();
  log_info(kTarget, std::string("Accessibility permission check after request: ") + (trusted ? "true" : "false"));
  send(app, trusted ? vocabulary::events::kAccessibilityGranted : vocabulary::events::kAccessibilityDenied);
  co_return trusted;
}

// The tests go from certain to general: could not start, exit status 0, a known refusal, anything
// else. For example, a non-zero status with "(-1743)" in the error output gives false, while a
// non-zero status with "syntax error" gives the error "AppleScript error: syntax error".
framework::Result<bool> classify_automation_probe(const framework::Result<framework::ProbeExit>& outcome) {
  if (!outcome) return framework::err("Failed to run AppleScript: " + outcome.error_text());
  if (outcome->exit_status == 0) {
    log_info(kTarget, "Automation permission granted - read-only query succeeded");
    return true;
  }
  // Converted once, because the same text is searched, logged and put into the returned error.
  const std::string stderr_text = framework::lossy_utf8(outcome->stderr_text);
  // Refused keystrokes for want of accessibility trust, or Apple events refused to this
  // application (error -1743): the grant is missing, which is an answer, not a failure.
  if (stderr_text.find("not allowed assistive access") != std::string::npos ||
      stderr_text.find("1743") != std::string::npos) {
    log_warn(kTarget, "Automation permission denied by user: " + stderr_text);
    return false;
  }
  log_error(kTarget, "AppleScript failed with unexpected error: " + stderr_text);
  return framework::err("AppleScript error: " + stderr_text);
}

framework::Task<framework::Result<bool>> test_automation_permission(framework::App& app) {
  log_info(kTarget, "Testing automation permission with a read-only query");
  auto& grants = app.platform().permissions();
  // The probe sends nothing to the front application: checking a grant must never paste the
  // user's clipboard into their document.
  auto probe = [&grants] { return grants.probe_automation(); };
  // The probe is a blocking call, so it runs away from the worker that drives this task. The
  // coroutine stays suspended until it ends, and a probe that could not start comes back as a
  // failed result for classify_automation_probe to word.
  auto outcome = co_await app.runtime().spawn_blocking(std::move(probe));
  co_return classify_automation_probe(outcome);
}

// The four check and request commands answer a plain bool, so a caller cannot tell a refusal from
// a platform failure. Only test_automation_permission answers a Result, which keeps the two apart.
std::vector<framework::command::Command> commands() {
  return {
      framework::command::make("check_accessibility_permission", check_accessibility_permission),
      framework::command::make("request_accessibility_permission", request_accessibility_permission),
      framework::command::make("check_microphone_permission", check_microphone_permission),
      framework::command::make("request_microphone_permission", request_microphone_permission),
      framework::command::make("test_automation_permission", test_automation_permission),
  };
}

}  // namespace wexlor::commands::permissions
