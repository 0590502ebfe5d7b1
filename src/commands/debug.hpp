#pragma once
// Two diagnostic commands that check the path from the native side to the recording pill: a
// plain-text report on the window manager and the pill, and a made-up transcription result.
//
// Thread affinity: runtime tasks on any thread; the pill queries wait for the main thread.

#include <chrono>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"

namespace wexlor::commands::debug {

inline constexpr char kTarget[] = "wexlor_app_lib::commands::debug";

// An instant as RFC 3339 text in UTC: the second's fraction only when it is not zero, in 3, 6 or
// 9 digits (the fewest that hold it exactly), then "+00:00".
std::string utc_timestamp(std::chrono::system_clock::time_point at);

// The `test-event` payload: {"message": "This is a test event", "timestamp": ...}.
framework::JsonValue test_event_payload(std::chrono::system_clock::time_point at);

// The report on the window manager, the pill window, a test event sent to the pill and the
// current recording state. Never fails: a failed test event is a line of the report.
framework::Task<std::string> debug_transcription_flow(framework::App& app);

// Sends `pill` a `transcription-complete` event {"model": "test-model", "text": text}; without a
// pill the event goes to every window. Error: the delivery's error text.
framework::Task<framework::Result<void>> test_transcription_event(framework::App& app, std::string text);

// The module's commands, for the command table.
std::vector<framework::command::Command> commands();

}  // namespace wexlor::commands::debug
