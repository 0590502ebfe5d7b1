#include "framework/logging.hpp"
#include "framework/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace framework::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::trace:
      return Level::Trace;
    default:
      return Level::Info;
  }
}

std::tm utc_fields(system_clock::time_point when) {
  const std::time_t seconds = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  return fields;
}

std::string format_utc(system_clock::time_point when, const char* pattern) {
  const std::tm fields = utc_fields(when);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, pattern, &fields);
  return std::string(text, length);
}

// Renders the record line; the logger name of a message carries the record's target.
class RecordFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string line =
        format_line(msg.time, std::string_view(msg.logger_name.data(), msg.logger_name.size()), from_spdlog(msg.level),
                    std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<RecordFormatter>(); }
};

// Hands each formatted line to a caller-supplied writer (tests, the sim backend).
class WriterSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit WriterSink(std::function<void(std::string_view)> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    writer_(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> writer_;
};

struct State {
  Config config;
  std::shared_ptr<spdlog::sinks::sink> stdout_sink;
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  std::optional<fs::path> file_path;
  // Serialises whole records across both outputs, so they see the same order.
  std::mutex write_mutex;
};

// Lock order: g_state_mutex is never held while write_mutex of a state is taken.
std::mutex g_state_mutex;
std::shared_ptr<State> g_state;
// 0 while nothing is installed, else the numeric max level; lets enabled() skip the lock.
std::atomic<int> g_max_level{0};

std::shared_ptr<State> current_state() {
  std::lock_guard lock(g_state_mutex);
  return g_state;
}

// Creates each missing folder of the path owner-only. Folders that already exist keep their mode.
Result<void> create_private_folders(const fs::path& folder) {
  if (folder.empty()) return ok();
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // The umask may have cleared owner bits.
      ::chmod(partial.c_str(), 0700);
      continue;
    }
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return err("cannot create log folder " + partial.string() + ": " + errno_text(error));
  }
  return ok();
}

// Opens the day file for appending, created owner-only (the mode is set explicitly since a
// creation mode is filtered by the umask). Only a regular file is accepted: a symbolic link in
// its place would redirect the records (and the mode change) to another file, and a FIFO would
// block the start until someone reads it. Answers the descriptor.
Result<int> open_day_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return err("cannot open log file " + path.string() + ": it is a symbolic link");
    return err("cannot open log file " + path.string() + ": " + errno_text(error));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return err("cannot open log file " + path.string() + ": not a regular file");
  }
  ::fchmod(fd, 0600);
  // Writes to a regular file never wait anyway; the flag only mattered for the open.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// A file set aside from a day file: its UTC time as in its name, and n for "-<n>" (1 without).
struct RotatedFile {
  std::string time;
  unsigned long n;
  fs::path path;
};

// The files set aside from the day file at path, oldest first: "<stem>_<UTC time>.log", or with
// "-<n>" before ".log" for the n-th of one second. Only regular files count.
std::vector<RotatedFile> rotated_files_of(const fs::path& path) {
  constexpr std::string_view kSuffix = ".log";
  constexpr std::size_t kTimeLength = 19;  // YYYY-MM-DD_HH-MM-SS
  std::string stem = path.filename().string();
  if (stem.size() >= kSuffix.size() && stem.compare(stem.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    stem.resize(stem.size() - kSuffix.size());
  }
  const std::string prefix = stem + "_";
  std::vector<RotatedFile> found;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + kTimeLength + kSuffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    const std::string time = name.substr(prefix.size(), kTimeLength);
    bool is_time = true;
    for (std::size_t i = 0; i < time.size(); ++i) {
      const bool separator = i == 4 || i == 7 || i == 13 || i == 16;
      if (i == 10 ? time[i] != '_' : separator ? time[i] != '-' : (time[i] < '0' || time[i] > '9')) is_time = false;
    }
    const std::string rest =
        name.substr(prefix.size() + kTimeLength, name.size() - prefix.size() - kTimeLength - kSuffix.size());
    unsigned long n = 1;
    if (!rest.empty()) {
      if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-' ||
          rest.find_first_not_of("0123456789", 1) != std::string::npos) {
        continue;
      }
      n = std::stoul(rest.substr(1));
    }
    struct stat info {};
    if (!is_time || ::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    found.push_back(RotatedFile{time, n, it->path()});
  }
  std::sort(found.begin(), found.end(),
            [](const RotatedFile& a, const RotatedFile& b) { return a.time != b.time ? a.time < b.time : a.n < b.n; });
  return found;
}

// Removes the oldest files set aside from the day file until at most keep are left.
void remove_oldest_rotated(const fs::path& path, std::size_t keep) {
  const auto rotated = rotated_files_of(path);
  for (std::size_t i = 0; i + keep < rotated.size(); ++i) ::unlink(rotated[i].path.c_str());
}

// A free name for a day file set aside at this time: the dated name, or the dated name with
// "-2", "-3", ... when a rotation of the same second already took it. The number goes past every
// one of that second still there, so the newest file always sorts last, also when the oldest of
// them were removed.
fs::path rotation_target(const fs::path& path, system_clock::time_point now) {
  const std::string name = rotated_file_name(path.filename().string(), now);
  const std::string stem = name.substr(0, name.size() - 4);  // without ".log"
  const std::string time = stem.substr(stem.size() - 19);
  unsigned long n = 1;
  for (const auto& taken : rotated_files_of(path)) {
    if (taken.time == time) n = std::max(n, taken.n + 1);
  }
  const auto named = [&](unsigned long number) {
    return path.parent_path() / (number == 1 ? name : stem + "-" + std::to_string(number) + ".log");
  };
  fs::path target = named(n);
  struct stat info {};
  while (::lstat(target.c_str(), &info) == 0) target = named(++n);
  return target;
}

// Which files set aside from a day file stay: all (nullopt) or the newest so many.
using Kept = std::optional<std::size_t>;

Kept kept_of(const Config& config) {
  if (config.rotation == Rotation::KeepNewest) return config.kept_rotated_files;
  return std::nullopt;
}

// Appends each record to a descriptor this service opened itself, so the file written is the
// very file that was checked (opening again by name could meet a link or a FIFO put there since).
// The rule of the start-up test holds for every record: a file already larger than the limit is
// set aside under its dated name and a fresh one begun before the record is written, so a run
// that logs without end cannot grow one file without end.
//
// A write the disk cuts short (full, or over a size limit) loses the rest of that record, not
// the program; the next record then first ends the broken line, so it starts on a line of its own
// and is read as a record of its own.
class DescriptorSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  DescriptorSink(int fd, fs::path path, std::uint64_t max_file_size, Kept kept,
                 std::function<system_clock::time_point()> now)
      : fd_(fd), path_(std::move(path)), max_file_size_(max_file_size), kept_(kept), now_(std::move(now)) {}
  ~DescriptorSink() override { ::close(fd_); }
  DescriptorSink(const DescriptorSink&) = delete;
  DescriptorSink& operator=(const DescriptorSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // Measured each time: another process of the same day may append to the file too.
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > max_file_size_) rotate();
    if (line_open_ && !write_out("\n", 1)) return;
    write_out(line.data(), line.size());
  }
  // Every record is handed to the kernel whole; nothing is buffered here.
  void flush_() override {}

 private:
  // When the file cannot be set aside or a fresh one cannot be opened, records keep going to
  // the current descriptor: losing the log would be worse than a large file.
  void rotate() {
    const fs::path target = rotation_target(path_, now_ ? now_() : system_clock::now());
    if (::rename(path_.c_str(), target.c_str()) != 0) return;
    if (kept_) remove_oldest_rotated(path_, *kept_);
    auto fresh = open_day_file(path_);
    if (!fresh) return;
    ::close(fd_);
    fd_ = *fresh;
    line_open_ = false;
  }

  // Writes all of data, or as much as the file takes; answers whether all of it went. Whether a
  // line is left open afterwards follows the last byte that went.
  bool write_out(const char* data, std::size_t left) {
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      data += written;
      left -= static_cast<std::size_t>(written);
      line_open_ = data[-1] != '\n';
    }
    return true;
  }

  int fd_;
  const fs::path path_;
  const std::uint64_t max_file_size_;
  const Kept kept_;
  // The last byte this sink wrote was not a line feed.
  bool line_open_ = false;
  const std::function<system_clock::time_point()> now_;
};

// The once-at-start size test: an oversized day file is set aside under a dated name and kept.
// Only a regular file is measured; anything else at that name is refused when it is opened.
Result<void> rotate_if_oversized(const fs::path& path, std::uint64_t max_file_size, Kept kept,
                                 system_clock::time_point now) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return ok();
  if (static_cast<std::uint64_t>(info.st_size) <= max_file_size) return ok();
  const fs::path target = rotation_target(path, now);
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) return err("cannot rotate log file " + path.string() + ": " + ec.message());
  if (kept) remove_oldest_rotated(path, *kept);
  return ok();
}

Result<void> open_file_output(State& state) {
  const FileTarget& target = *state.config.file;
  if (auto made = create_private_folders(target.folder); !made) return made;
  const fs::path path = target.folder / target.file_name;
  const auto now = state.config.now ? state.config.now() : system_clock::now();
  const Kept kept = kept_of(state.config);
  if (auto rotated = rotate_if_oversized(path, state.config.max_file_size, kept, now); !rotated) return rotated;
  auto fd = open_day_file(path);
  if (!fd) return fd.error();
  auto sink = std::make_shared<DescriptorSink>(*fd, path, state.config.max_file_size, kept, state.config.now);
  sink->set_formatter(std::make_unique<RecordFormatter>());
  state.file_sink = std::move(sink);
  state.file_path = path;
  return ok();
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

namespace {

void append_escaped(std::string& line, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    if (byte >= 0x20 && byte != 0x7f && byte != 0xc2) {
      line += static_cast<char>(byte);
      continue;
    }
    if (byte == 0xc2) {
      // U+0080..U+009F, the C1 controls (a terminal reads U+009B as the start of a sequence).
      const auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0;
      if (next >= 0x80 && next <= 0x9f) {
        line += "\\u00";
        line += kHex[next >> 4];
        line += kHex[next & 0xf];
        ++i;
      } else {
        line += static_cast<char>(byte);
      }
      continue;
    }
    switch (byte) {
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      default:
        line += "\\x";
        line += kHex[byte >> 4];
        line += kHex[byte & 0xf];
    }
  }
}

}  // namespace

std::string format_line(system_clock::time_point when, std::string_view target, Level level, std::string_view message) {
  std::string line;
  line.reserve(32 + target.size() + message.size());
  line += format_utc(when, "[%Y-%m-%d][%H:%M:%S][");
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  append_escaped(line, message);
  return line;
}

std::string rotated_file_name(std::string_view file_name, system_clock::time_point when) {
  constexpr std::string_view kSuffix = ".log";
  std::string_view stem = file_name;
  if (stem.size() >= kSuffix.size() && stem.substr(stem.size() - kSuffix.size()) == kSuffix) {
    stem.remove_suffix(kSuffix.size());
  }
  return std::string(stem) + "_" + format_utc(when, "%Y-%m-%d_%H-%M-%S") + ".log";
}

Result<void> install(Config config) {
  auto state = std::make_shared<State>();
  state->config = std::move(config);

  if (state->config.to_stdout) {
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (state->config.stdout_writer) {
      sink = std::make_shared<WriterSink>(state->config.stdout_writer);
    } else {
      sink = std::make_shared<spdlog::sinks::stdout_sink_st>();
    }
    sink->set_formatter(std::make_unique<RecordFormatter>());
    state->stdout_sink = std::move(sink);
  }

  Result<void> outcome;
  if (state->config.file) outcome = open_file_output(*state);

  std::shared_ptr<State> previous;
  {
    std::lock_guard lock(g_state_mutex);
    previous = std::exchange(g_state, state);
    g_max_level.store(static_cast<int>(state->config.max_level));
  }
  if (previous) {
    std::lock_guard lock(previous->write_mutex);
    if (previous->file_sink) previous->file_sink->flush();
  }
  return outcome;
}

void shutdown() {
  std::shared_ptr<State> previous;
  {
    std::lock_guard lock(g_state_mutex);
    previous = std::exchange(g_state, nullptr);
    g_max_level.store(0);
  }
  if (previous) {
    std::lock_guard lock(previous->write_mutex);
    if (previous->file_sink) previous->file_sink->flush();
  }
}

bool enabled(Level level) {
  const int max_level = g_max_level.load(std::memory_order_relaxed);
  return max_level != 0 && static_cast<int>(level) <= max_level;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  const auto state = current_state();
  if (!state || static_cast<int>(level) > static_cast<int>(state->config.max_level)) return;
  if (state->config.filter && !state->config.filter(Metadata{level, target})) return;

  const auto when = state->config.now ? state->config.now() : system_clock::now();
  const spdlog::details::log_msg msg(when, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                     to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  std::lock_guard lock(state->write_mutex);
  try {
    if (state->stdout_sink) state->stdout_sink->log(msg);
    if (state->file_sink) {
      state->file_sink->log(msg);
      // Records are few; flushing each keeps the file whole when the process dies right after.
      state->file_sink->flush();
    }
  } catch (...) {
    // Logging never fails its caller.
  }
}

void flush() {
  const auto state = current_state();
  if (!state) return;
  std::lock_guard lock(state->write_mutex);
  try {
    if (state->stdout_sink) state->stdout_sink->flush();
    if (state->file_sink) state->file_sink->flush();
  } catch (...) {
  }
}

std::optional<std::filesystem::path> current_file() {
  const auto state = current_state();
  if (!state) return std::nullopt;
  return state->file_path;
}

}  // namespace framework::log
