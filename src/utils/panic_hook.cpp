/*
 * Turns a fatal error into log records, a line on standard error and a crash file in the home
 * folder. install_panic_hook registers handle_panic, which builds the location and message texts
 * once, then writes the logs and standard error first and the file last, so trouble with the file
 * costs none of the earlier output. crash_log_text joins the text helpers; it takes the time and
 * zone offset as arguments, so the same input gives the same text.
 */
#include "utils/panic_hook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>

#include "utils/log.hpp"
#include "utils/logger.hpp"

namespace wexlor::utils {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Control bytes become \x and two hex digits, a line feed \x0a, so the description stays on one
// line. Bytes from 0x80 up pass unchanged, which keeps UTF-8 file names readable.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

bool write_all(int fd, std::string_view text) {
  // write may take only part of the text, so the loop drops what was taken and goes on with the
  // rest; a call interrupted by a signal is repeated.
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Replaces the file in one step with an owner-only one, so concurrent panics leave one whole report.
void write_private_file(const fs::path& path, std::string_view content) {
  // The process id and the counter give each call its own temporary name, even when two threads
  // panic together. The file lies beside its target, so rename stays within one folder and can
  // swap it in as a single step.
  static std::atomic<unsigned> counter{0};
  fs::path temporary = path;
  temporary += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  // The mode given here applies only when the file is created, and the umask narrows it; fchmod
  // then sets exactly 0600, also on a leftover file of that name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  const bool written = write_all(fd, content);
  const bool closed = ::close(fd) == 0;
  // rename is reached only after a full write and a successful close. On a failure the temporary
  // file is removed and an earlier report stays as it was.
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

std::optional<std::string> home_folder(framework::Process& process) {
  if (auto home = process.get_env("HOME")) return home;
  return process.get_env("USERPROFILE");
}

}  // namespace

std::string panic_location_text(const framework::PanicInfo& info) {
  if (!info.location) return "unknown location";
  return info.location->file + ":" + std::to_string(info.location->line) + ":" + std::to_string(info.location->column);
}

std::string panic_message_text(const framework::PanicInfo& info) {
  return info.message ? *info.message : std::string("Unknown panic payload");
}

std::string panic_debug_description(const framework::PanicInfo& info) {
  std::string out = "PanicInfo { location: ";
  if (info.location) {
    out += "PanicLocation { file: ";
    append_quoted(out, info.location->file);
    out += ", line: " + std::to_string(info.location->line);
    out += ", column: " + std::to_string(info.location->column) + " }";
  } else {
    out += "none";
  }
  out += ", can_unwind: ";
  out += info.can_unwind ? "true" : "false";
  out += ", escaped_exception: ";
  out += info.escaped_exception ? "true" : "false";
  out += " }";
  return out;
}

std::string format_local_timestamp(system_clock::time_point when, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // The offset is added first so that gmtime_r, which applies no zone, yields local clock fields.
  // floor keeps the fraction non-negative before 1970: -0.25 s splits into -1 s and 750000000 ns.
  const auto local = time_point_cast<nanoseconds>(when) + utc_offset;
  const auto whole_seconds = floor<seconds>(local);
  const long long fraction_ns = (local - whole_seconds).count();

  const std::time_t as_time_t = static_cast<std::time_t>(whole_seconds.time_since_epoch().count());
  std::tm fields{};
  gmtime_r(&as_time_t, &fields);
  char text[96];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);

  if (fraction_ns != 0) {
    int written = 0;
    // For example, 250000000 ns prints .250, 250500000 ns prints .250500 and 1500 ns prints
    // .000001500.
    if (fraction_ns % 1'000'000 == 0) {
      written = std::snprintf(text + length, sizeof text - length, ".%03lld", fraction_ns / 1'000'000);
    } else if (fraction_ns % 1'000 == 0) {
      written = std::snprintf(text + length, sizeof text - length, ".%06lld", fraction_ns / 1'000);
    } else {
      written = std::snprintf(text + length, sizeof text - length, ".%09lld", fraction_ns);
    }
    if (written > 0) length += static_cast<std::size_t>(written);
  }

  const long long offset_minutes = duration_cast<minutes>(utc_offset).count();
  // The sign is split off because quotient and remainder would each carry it: -12600 s is -210
  // minutes, printed as -03:30.
  const long long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  const int written = std::snprintf(text + length, sizeof text - length, "%c%02lld:%02lld",
                                    offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  if (written > 0) length += static_cast<std::size_t>(written);
  return std::string(text, length);
}

std::chrono::seconds local_utc_offset(system_clock::time_point when) {
  const std::time_t seconds = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm fields{};
  if (localtime_r(&seconds, &fields) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(fields.tm_gmtoff);
}

std::string crash_log_text(const framework::PanicInfo& info, system_clock::time_point when,
                           std::chrono::seconds utc_offset) {
  return "Panic at " + panic_location_text(info) + ": " + panic_message_text(info) + "\n" +
         "Full info: " + panic_debug_description(info) + "\n" + "Time: " + format_local_timestamp(when, utc_offset);
}

void handle_panic(const framework::PanicInfo& info, framework::Process& process) {
  try {
    const std::string location = panic_location_text(info);
    const std::string message = panic_message_text(info);

    log_error(kTargetApp, "💥 CRITICAL PANIC at " + location + ": " + message);
    logger::log_failed("PANIC", "Application panic occurred");
    logger::log_with_context(framework::log::Level::Error, "Panic details",
                             {{"panic_location", location}, {"panic_message", message}, {"severity", "critical"}});

    process.write_stderr("Application panic at " + location + ": " + message + "\n");

    const auto home = home_folder(process);
    if (!home) return;
    // One reading serves both the time and its offset, so the two agree even around a daylight
    // saving change.
    const auto now = system_clock::now();
    write_private_file(fs::path(*home) / kCrashLogFileName, crash_log_text(info, now, local_utc_offset(now)));
  } catch (...) {
    // The report of a fatal error must not raise one of its own.
  }
}

void install_panic_hook(framework::Process& process) {
  framework::set_panic_hook([&process](const framework::PanicInfo& info) { handle_panic(info, process); });
}

}  // namespace wexlor::utils
