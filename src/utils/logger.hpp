#pragma once
// Records in fixed, greppable line formats: a named operation's start, failure, completion and
// duration, a message with key=value context, a file operation, a state transition. Every record
// is written under the target kTargetLogger.
//
// Thread affinity: any thread. Logging never fails its caller; records below the service's level,
// or written before the service is installed, are dropped.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/clock.hpp"
#include "framework/logging.hpp"
#include "framework/result.hpp"
#include "utils/log.hpp"

namespace wexlor::utils::logger {

// Key/value pairs, written in the caller's order.
using ContextPairs = std::vector<std::pair<std::string, std::string>>;

// "❌ <operation> FAILED: <error>" at error level.
void log_failed(std::string_view operation, std::string_view error);
// The same record for an error value, with where the error was made appended:
// "❌ <operation> FAILED: <lead><error's text> (at <file>:<line>)". The lead is the caller's own
// words before the error's text, such as "Failed to load settings store: ".
void log_failed(std::string_view operation, const framework::Error& error, std::string_view lead = {});

// "<file>:<line>" of an error's origin, the file relative to the source tree when it lies inside
// it; empty for an error that records no origin.
std::string origin_text(const std::source_location& location);

// "✅ <operation> COMPLETE in <ms>ms" at info level.
void log_complete(std::string_view operation, std::uint64_t duration_ms);

// "⚡ PERF: <operation> took <ms>ms <context>" at info level; without context the line ends in the space.
void log_performance(std::string_view operation, std::uint64_t duration_ms,
                     std::optional<std::string_view> context = std::nullopt);

// "<message> | k=v, k=v" (just the message without pairs). Trace is written at info.
void log_with_context(framework::log::Level level, std::string_view message, const ContextPairs& context);

// "✅|❌ FILE <OPERATION> - <path>[ (<KiB>KB)]" at info, then "   ❌ Error: <error>" at error when
// an error text is given.
void log_file_operation(std::string_view operation, std::string_view path, bool success,
                        std::optional<std::uint64_t> size_bytes = std::nullopt,
                        std::optional<std::string_view> error = std::nullopt);

// "🔄 STATE [<component>]: <from> → <to> (✅ VALID|⚠️  INVALID)" at info, then
// "   📋 State Context: {"k": "v", ...}" when the context holds at least one pair.
void log_state_transition(std::string_view component, std::string_view from, std::string_view to, bool valid,
                          const std::optional<ContextPairs>& context = std::nullopt);

// A timed operation: writes "🚀 <operation> STARTING" at info when created. The caller ends it
// with complete() or fail(); elapsed time runs on the framework clock, so virtual time applies.
class OperationTimer {
 public:
  explicit OperationTimer(std::string operation);

  const std::string& operation() const { return operation_; }
  // Whole milliseconds since construction, rounded down.
  std::uint64_t elapsed_ms() const;
  // log_complete with the elapsed milliseconds.
  void complete() const;
  // log_failed with the error.
  void fail(std::string_view error) const;
  void fail(const framework::Error& error) const;

 private:
  std::string operation_;
  framework::Clock::time_point start_;
};

}  // namespace wexlor::utils::logger
