#pragma once
// The application's panic hook: every fatal error becomes log records, one line on standard error
// and a crash log in the user's home folder that holds only the last fatal error.
//
// Thread affinity: the hook runs on the thread that panicked; two panics at once each run it, and
// the crash log then holds whichever write came last. The pure helpers may run on any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "framework/panic.hpp"
#include "framework/process.hpp"

namespace wexlor::utils {

inline constexpr std::string_view kCrashLogFileName = ".hey_kuv_crash.log";

// "<file>:<line>:<column>", or "unknown location".
std::string panic_location_text(const framework::PanicInfo& info);

// The panic's message, or "Unknown panic payload" when it carries no text.
std::string panic_message_text(const framework::PanicInfo& info);

// One-line debug description of the panic record: its location and flags, never its message.
std::string panic_debug_description(const framework::PanicInfo& info);

// YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+HH:MM in the zone given by utc_offset; the fraction
// is the shortest of the three that is exact and is left out when zero.
std::string format_local_timestamp(std::chrono::system_clock::time_point when, std::chrono::seconds utc_offset);

// The local zone's offset from UTC at that instant.
std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point when);

// The crash log's three lines, without a line feed after the last.
std::string crash_log_text(const framework::PanicInfo& info, std::chrono::system_clock::time_point when,
                           std::chrono::seconds utc_offset);

// Runs the whole report for one panic. Ignores every failure of its own.
void handle_panic(const framework::PanicInfo& info, framework::Process& process);

// Makes handle_panic the process-wide panic hook. process must outlive the hook (it is replaced
// only by another set_panic_hook call).
void install_panic_hook(framework::Process& process);

}  // namespace wexlor::utils
