#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "backend.hpp"
#include "framework/linux_installation.hpp"
#include "framework/logging.hpp"
#include "framework/runtime_files.hpp"

namespace framework::linux_backend {

std::mutex& environment_mutex() {
  static std::mutex mutex;
  return mutex;
}

namespace {

constexpr const char* kTarget = "framework::linux::process";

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
      log::write(log::Level::Error, kTarget, "Failed to relaunch: " + relaunched.error_text());
      status = 1;
    }
    // Not std::exit: the exit handling has run (stores written), and static destructors would
    // race the web engine's and the runtime's threads, which are still running. What exit()'s
    // handlers would do is done here: the runtime files go, the logs reach the disk.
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
  return std::make_unique<LinuxProcess>();
}

}  // namespace framework::linux_backend
