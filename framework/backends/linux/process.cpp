#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "backend.hpp"
#include "framework/files.hpp"
#include "framework/linux_installation.hpp"
#include "framework/logging.hpp"
#include "framework/runtime_files.hpp"

namespace framework::linux_backend {

std::mutex& environment_mutex() {
  static std::mutex mutex;
  return mutex;
}

namespace {

constexpr const char* kProcessLog = "framework::linux::process";
// Writing out what they hold takes them a moment; a process that hangs must not keep the
// application from coming back.
constexpr std::chrono::seconds kPreviousWebEngineWait{10};
// A /proc/<pid>/stat line is a few hundred bytes.
constexpr std::size_t kProcStatBytes = 64 * 1024;

// write(2) may take less than asked, or be interrupted; the text goes out whole or not at all
// (a closed stream is not worth failing the caller for).
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The web engine's processes that an earlier image of this process started: after a relaunch
// (an exec keeps the process id) they are still its children, and they end by themselves once
// they see that image's connections close, writing what they hold (a page's local storage among
// it) on the way out. A fresh start has no such children.
std::vector<pid_t> previous_web_engine_processes() {
  std::vector<pid_t> found;
  const std::string parent = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Any process may end while its entry is read: a failed read just skips it.
    auto read = read_file(entry.path() / "stat", kProcStatBytes);
    if (!read.ok() || !read->has_value()) continue;
    const std::string& stat = **read;
    // pid (comm) state ppid ...: the command may hold spaces and parentheses, the last ')' ends
    // it. The command name, not the program's path, tells the engine's processes: one that has
    // ended already (a zombie) has no path any more.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (ppid != parent || stat.compare(open + 1, 6, "WebKit") != 0) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Before this image starts a web engine of its own, the one the previous image left must have
// ended, or the new one reads storage the old one has not written yet; and nobody else would reap
// them. This runs before the logging service exists, so it has nothing to say.
void wait_for_previous_web_engine() {
  // A fresh start has no children at all, and then no process entry needs reading: the scan reads
  // every process's entry on the machine.
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return;
  auto left = previous_web_engine_processes();
  const auto deadline = std::chrono::steady_clock::now() + kPreviousWebEngineWait;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(left, [](pid_t child) {
      int status = 0;
      const pid_t ended = ::waitpid(child, &status, WNOHANG);
      return ended == child || (ended < 0 && errno == ECHILD);
    });
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class LinuxProcess final : public Process {
 public:
  std::optional<std::string> get_env(const std::string& name) override {
    std::lock_guard lock(environment_mutex());
    const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): under the lock
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  void set_env(const std::string& name, const std::string& value) override {
    std::lock_guard lock(environment_mutex());
    ::setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): under the lock
  }

  void unset_env(const std::string& name) override {
    std::lock_guard lock(environment_mutex());
    ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): under the lock
  }

  void write_stdout(std::string_view text) override { write_all(STDOUT_FILENO, text); }
  void write_stderr(std::string_view text) override { write_all(STDERR_FILENO, text); }

  std::filesystem::path current_dir() override {
    std::error_code error;
    auto dir = std::filesystem::current_path(error);
    return error ? std::filesystem::path() : dir;
  }

  void exit(int status) override {
    if (relaunch_at_exit_.load()) {
      // The exit handling has run: the program starts afresh in this process's place.
      auto relaunched = relaunch_program();
      log::write(log::Level::Error, kProcessLog, "Failed to relaunch: " + relaunched.error_text());
      status = 1;
    }
    // Not std::exit: the exit handling has run (stores written), and static destructors would
    // race the web engine's and the runtime's threads, which are still running. What exit()'s
    // handlers would do is done here: the runtime files go, the logs reach the disk. Replies to
    // bus calls that led here (a menu's Quit) are still queued: they leave first.
    flush_kept_connections();
    runtime_files::remove_created();
    log::flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }

  // The new start replaces this process at its exit, once the exit handling has run (stores
  // written, the Exit run event delivered): an exec in the same process keeps its id, parent and
  // session, so a session bus or service manager that started the application keeps it. It
  // starts the program at the path it was started from: after an update that is the new version.
  Result<void> relaunch() override {
    if (auto startable = check_relaunch(); !startable) return startable;
    relaunch_at_exit_ = true;
    return ok();
  }

 private:
  std::atomic<bool> relaunch_at_exit_{false};
};

}  // namespace

std::unique_ptr<Process> make_linux_process() {
  (void)program_path_at_start();  // read now, before an update can replace the program
  wait_for_previous_web_engine();
  return std::make_unique<LinuxProcess>();
}

}  // namespace framework::linux_backend
