#include "framework/runtime_files.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace framework::runtime_files {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;  // guards created_files()
std::set<fs::path>& created_files() {
  // Never destroyed: remove_created() may run while static destructors are under way.
  static auto* files = new std::set<fs::path>();
  return *files;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A process that exists, even one of another user (EPERM), still runs.
bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

void created(const fs::path& path) {
  // Every normal end passes through exit() (or a return from main), which runs this; a crash or
  // _Exit after a panic leaves the files to remove_leftovers() of a later start.
  static const bool at_exit = std::atexit([] { remove_created(); }) == 0;
  (void)at_exit;
  std::lock_guard lock(g_mutex);
  created_files().insert(path);
}

void forget(const fs::path& path) {
  std::lock_guard lock(g_mutex);
  created_files().erase(path);
}

void remove_created() {
  std::set<fs::path> files;
  {
    std::lock_guard lock(g_mutex);
    files.swap(created_files());
  }
  for (const auto& path : files) ::unlink(path.c_str());
}

std::optional<pid_t> owner_of(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto counter_dash = middle.rfind('-');
  if (counter_dash == std::string_view::npos || !all_digits(middle.substr(counter_dash + 1))) return std::nullopt;
  middle = middle.substr(0, counter_dash);
  const auto pid_dash = middle.rfind('-');
  const std::string_view pid_text = pid_dash == std::string_view::npos ? middle : middle.substr(pid_dash + 1);
  if (!all_digits(pid_text) || pid_text.size() > 9) return std::nullopt;
  const long pid = std::stol(std::string(pid_text));
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::size_t remove_leftovers(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  std::size_t removed = 0;
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const auto pid = owner_of(it->path().filename().string(), prefix, suffix);
    if (!pid || *pid == ::getpid() || running(*pid)) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace framework::runtime_files
