#pragma once
// The logging service: one process-wide sink set that every record of the program passes through.
//
// Records carry a level, a target (the module path of the writer, e.g. "wexlor_app_lib::utils::logger")
// and a message. Each record becomes one line, the same on every output:
//   "[" UTC date YYYY-MM-DD "][" UTC time HH:MM:SS "][" target "][" LEVEL "] " message
// Messages carry text from peers (service answers, transcripts, page arguments), so control
// characters in them are escaped: a line feed cannot forge a record and an escape sequence cannot
// reach the terminal of whoever reads the log. Line feed, carriage return and tab become "\n",
// "\r", "\t"; any other C0 control and DEL "\x" + two hex digits; a C1 control "\u00" + two.
//
// Before install() is called, and after shutdown(), records are dropped silently.
// Thread affinity: any thread; each record is written whole. A record that a full disk cuts short
// loses its end, and the next record starts on a line of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace framework::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Metadata {
  Level level;
  std::string_view target;
};

// Keeps a record when it answers true.
using Filter = std::function<bool(const Metadata&)>;

enum class Rotation {
  // A day file already larger than the size limit when the service starts or when a record is
  // about to be written moves the file to "<stem>_<UTC YYYY-MM-DD_HH-MM-SS>.log" (with "-2",
  // "-3", ... when that name is taken) and keeps it; a fresh file is begun.
  KeepAll,
  // The same, but of the files set aside from this day file only the newest
  // Config::kept_rotated_files stay: older ones are removed at each rotation, so a flood of
  // records fills at most that many files and not the disk.
  KeepNewest,
};

struct FileTarget {
  std::filesystem::path folder;  // created (owner-only) when missing
  std::string file_name;         // e.g. "hey-kuv-2026-12-16.log"
};

struct Config {
  Level max_level = Level::Info;  // records less severe than this are discarded
  bool to_stdout = true;
  std::optional<FileTarget> file;
  std::uint64_t max_file_size = 10'000'000;  // tested at install() and before every record
  Rotation rotation = Rotation::KeepAll;
  std::size_t kept_rotated_files = 4;  // with Rotation::KeepNewest
  Filter filter;                       // attached to every output; empty keeps everything

  // Seams for tests and for the sim backend. Empty means the real thing.
  std::function<void(std::string_view line)> stdout_writer;  // receives the line with its "\n"
  std::function<std::chrono::system_clock::time_point()> now;
};

// Formats one record line without the trailing line feed.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message);

// The name a rotated day file gets: "<file name without .log>_<UTC YYYY-MM-DD_HH-MM-SS>.log".
std::string rotated_file_name(std::string_view file_name, std::chrono::system_clock::time_point when);

// Installs (or replaces) the process-wide outputs. Fails when the log folder or file cannot be
// created; stdout output is still installed then.
Result<void> install(Config config);

// Removes the outputs, flushing the file. Records written afterwards are dropped.
void shutdown();

// Whether a record of this level would pass the level test (the filter is not consulted).
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

// Flushes the file output.
void flush();

// The path of the current day file, when a file output is installed.
std::optional<std::filesystem::path> current_file();

}  // namespace framework::log
