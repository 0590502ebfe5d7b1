/*
 * Builds texts for operations, files and state changes and passes them to the logging service
 * under a single target. The free functions assemble a string and hand it to the local write
 * helper; both log_failed overloads go through failed_line, so their wording stays the same.
 * OperationTimer sits on top: its constructor notes and logs the start, and complete or fail later
 * reports through those functions. Nothing ends a timer by itself, so one that is dropped leaves
 * only its STARTING record.
 */
#include "utils/logger.hpp"

#include <cstdio>
#include <source_location>

#include "utils/format.hpp"
#include "utils/log.hpp"

namespace wexlor::utils::logger {
namespace {

using framework::log::Level;

void write(Level level, std::string_view message) { framework::log::write(level, kTargetLogger, message); }

// Keeps each context value on one line and unambiguous inside its quotes.
void append_quoted(std::string& out, std::string_view text) { out += quoted_text(text); }

std::string format_context_map(const ContextPairs& context) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : context) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
    out += ": ";
    append_quoted(out, value);
  }
  out += "}";
  return out;
}

// Changes only the bytes a to z, whatever the locale, so multi-byte UTF-8 characters pass through
// intact: "read" becomes "READ".
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The source tree's root as this build spells file names: this file's name without its path
// inside the tree. Every file of the build is named the same way (absolute, or relative to the
// build folder when a compiler cache rewrites the paths), so the root can be cut off any of them.
std::string_view source_root() {
  static constexpr std::string_view kInTree = "src/utils/logger.cpp";
  static const std::string_view root = [] {
    // A file name of "/b/src/utils/logger.cpp" has 23 characters and kInTree 20, which leaves the
    // root "/b/". With any other ending the root is empty and origin_text shows names uncut.
    const std::string_view self = std::source_location::current().file_name();
    return self.ends_with(kInTree) ? self.substr(0, self.size() - kInTree.size()) : std::string_view();
  }();
  return root;
}

std::string failed_line(std::string_view operation, std::string_view error) {
  std::string message = "❌ ";
  message += operation;
  message += " FAILED: ";
  message += error;
  return message;
}

}  // namespace

std::string origin_text(const std::source_location& location) {
  std::string_view file = location.file_name();
  if (file.empty() || location.line() == 0) return {};
  const std::string_view root = source_root();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return std::string(file) + ":" + std::to_string(location.line());
}

void log_failed(std::string_view operation, std::string_view error) {
  write(Level::Error, failed_line(operation, error));
}

void log_failed(std::string_view operation, const framework::Error& error, std::string_view lead) {
  std::string message = failed_line(operation, std::string(lead) + error.message);
  // An error without an origin yields an empty text, and the record then ends after the message.
  if (const std::string origin = origin_text(error.location); !origin.empty()) message += " (at " + origin + ")";
  write(Level::Error, message);
}

void log_complete(std::string_view operation, std::uint64_t duration_ms) {
  std::string message = "✅ ";
  message += operation;
  message += " COMPLETE in " + std::to_string(duration_ms) + "ms";
  write(Level::Info, message);
}

void log_performance(std::string_view operation, std::uint64_t duration_ms, std::optional<std::string_view> context) {
  std::string message = "⚡ PERF: ";
  message += operation;
  message += " took " + std::to_string(duration_ms) + "ms ";
  if (context) message += *context;
  write(Level::Info, message);
}

void log_with_context(Level level, std::string_view message, const ContextPairs& context) {
  std::string line(message);
  if (!context.empty()) {
    line += " | ";
    bool first = true;
    for (const auto& [key, value] : context) {
      if (!first) line += ", ";
      first = false;
      line += key;
      line += '=';
      line += value;
    }
  }
  write(level == Level::Trace ? Level::Info : level, line);
}

void log_file_operation(std::string_view operation, std::string_view path, bool success,
                        std::optional<std::uint64_t> size_bytes, std::optional<std::string_view> error) {
  std::string message = success ? "✅" : "❌";
  message += " FILE " + upper_ascii(operation) + " - ";
  message += path;
  // Integer division rounds down: 1536 bytes show as 1KB and anything under 1024 as 0KB.
  if (size_bytes) message += " (" + std::to_string(*size_bytes / 1024) + "KB)";
  write(Level::Info, message);
  // Depends on the error text alone, not on `success`: a failure without a text leaves just the
  // info record, marked ❌.
  if (error) {
    std::string second = "   ❌ Error: ";
    second += *error;
    write(Level::Error, second);
  }
}

void log_state_transition(std::string_view component, std::string_view from, std::string_view to, bool valid,
                          const std::optional<ContextPairs>& context) {
  std::string message = "🔄 STATE [";
  message += component;
  message += "]: ";
  message += from;
  message += " → ";
  message += to;
  message += valid ? " (✅ VALID)" : " (⚠️  INVALID)";
  write(Level::Info, message);
  if (context && !context->empty()) write(Level::Info, "   📋 State Context: " + format_context_map(*context));
}

// The body reads operation_ because the parameter has been moved from by then. The clock is read
// before the STARTING record is written, so the time that write takes counts towards the
// operation.
OperationTimer::OperationTimer(std::string operation)
    : operation_(std::move(operation)), start_(framework::Clock::now()) {
  write(Level::Info, "🚀 " + operation_ + " STARTING");
}

std::uint64_t OperationTimer::elapsed_ms() const {
  const long long elapsed = framework::elapsed_ms(start_);
  // A negative reading is reported as 0, since the cast alone would turn -1 into a huge unsigned
  // number.
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

void OperationTimer::complete() const { log_complete(operation_, elapsed_ms()); }

void OperationTimer::fail(std::string_view error) const { log_failed(operation_, error); }

void OperationTimer::fail(const framework::Error& error) const { log_failed(operation_, error); }

}  // namespace wexlor::utils::logger
