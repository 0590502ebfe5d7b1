/*
 * Offers two diagnostic commands for the pill window. One builds a text report from the window
 * manager, the pill, a test event sent to it and the recording state, and carries on past each
 * failed check. The other sends the pill a transcription-complete event with a text of the
 * caller's choice. The timestamp formatter serves the test event's payload.
 */
#include "commands/debug.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <utility>

#include "config/windows.hpp"
#include "framework/main_thread.hpp"
#include "framework/platform.hpp"
#include "state/app_state.hpp"
#include "state_machine.hpp"
#include "utils/log.hpp"
#include "vocabulary/events.hpp"
#include "window_manager.hpp"

namespace wexlor::commands::debug {

namespace {}  // namespace

// Splits the time into whole seconds and a remainder in nanoseconds, and writes the fraction with
// 3, 6 or 9 digits, or none when it is zero. 1.5 s after the epoch gives
// "1970-01-01T00:00:01.500+00:00".
std::string utc_timestamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  constexpr long long kNanosPerSecond = 1'000'000'000;
  long long seconds = since_epoch / kNanosPerSecond;
  long long nanos = since_epoch % kNanosPerSecond;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Half a
  // second before the epoch gives 0 s and -500,000,000 ns, which becomes -1 s and 500,000,000 ns:
  // 23:59:59.500 of the day before.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  const auto whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // Fills the caller's own struct, unlike gmtime, whose shared buffer another thread could
  // overwrite.
  gmtime_r(&whole, &parts);
  std::array<char, 64> buffer{};
  int written = std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                              parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string text(buffer.data(), written > 0 ? static_cast<std::size_t>(written) : 0);
  if (nanos != 0) {
    // Picks the shortest group of three digits that loses nothing: 1,500,000 ns is no whole number
    // of milliseconds but is 1,500 microseconds, so it is written as ".001500".
    int digits = 9;
    long long value = nanos;
    if (nanos % 1'000'000 == 0) {
      digits = 3;
      value = nanos / 1'000'000;
    } else if (nanos % 1'000 == 0) {
      digits = 6;
      value = nanos / 1'000;
    }
    // The width comes from `digits` and is padded with zeros; without them, 1,500 microseconds
    // would read as ".1500". The buffer can be reused because `text` has its own copy.
    written = std::snprintf(buffer.data(), buffer.size(), ".%0*lld", digits, value);
    text.append(buffer.data(), written > 0 ? static_cast<std::size_t>(written) : 0);
  }
  return text + "+00:00";
}

framework::JsonValue test_event_payload(std::chrono::system_clock::time_point at) {
  return vocabulary::events::payload(vocabulary::events::kTestEvent, {"This is a test event", utc_timestamp(at)});
}

framework::Task<std::string> debug_transcription_flow(framework::App& app) {
  std::string report;
  auto state = app.try_state<state::AppState>();
  auto manager = state ? state->get_window_manager() : nullptr;
  if (!manager) {
    report += "✗ Window manager is NOT initialized\n";
  } else {
    report += "✓ Window manager is initialized\n";
    if (!manager->get_pill_window()) {
      report += "✗ Pill window does NOT exist\n";
    } else {
      report += "✓ Pill window exists\n";
      auto visible = [&manager] { return manager->is_pill_visible(); };
      // The visibility is asked for on the main thread. The lambda refers to `manager`, which
      // stays alive in this coroutine's frame during the wait.
      const bool shown = co_await framework::await_on_main(app.platform().loop(), std::move(visible));
      report += shown ? "✓ Pill window is visible\n" : "✗ Pill window is NOT visible\n";
    }
  }

  report += "\nTesting event emission to pill window...\n";
  // Sent whatever the checks above found, so the report also shows how sending itself turns out.
  auto sent = window_manager::emit_to_window(app, config::windows::kPill, vocabulary::events::kTestEvent,
                                             test_event_payload(std::chrono::system_clock::now()));
  if (sent.ok()) {
    report += "✓ Test event emitted successfully\n";
  } else {
    report += "✗ Test event failed: " + sent.error_text() + "\n";
  }

  // Without AppState there is no state to read, and the report names Idle.
  const auto current = state ? state->recording_state->current() : state_machine::RecordingState::Idle;
  report += "\nCurrent recording state: " + std::string(state_machine::log_name(current)) + "\n";
  co_return report;
}

framework::Task<framework::Result<void>> test_transcription_event(framework::App& app, std::string text) {
  log_info(kTarget, "[TEST] Emitting test transcription-complete event with text: '" + text + "'");
  const auto payload = vocabulary::events::payload(vocabulary::events::kTranscriptionComplete, {"test-model", text});
  auto sent =
      window_manager::emit_to_window(app, config::windows::kPill, vocabulary::events::kTranscriptionComplete, payload);
  if (!sent.ok()) {
    log_error(kTarget, "[TEST] Failed to emit test transcription-complete event: " + sent.error_text());
    co_return framework::err(sent.error_text());
  }
  log_info(kTarget, "[TEST] Test transcription-complete event emitted successfully");
  co_return framework::Result<void>();
}

std::vector<framework::command::Command> commands() {
  return {
      framework::command::make("debug_transcription_flow", debug_transcription_flow),
      framework::command::make("test_transcription_event", test_transcription_event, {"text"}),
  };
}

}  // namespace wexlor::commands::debug
