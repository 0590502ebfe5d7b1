/*
 * Runs other programs to their end and reports their exit status with the start of what they wrote
 * to standard error. Both the blocking and the coroutine call go through one function, which
 * spawns the child with input and output on /dev/null, drains its error pipe and only then reaps
 * it. The coroutine call does this on a separate thread and gets the result through a locked slot
 * and a wake timer.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "framework/programs.hpp"
#include "framework/runtime.hpp"
#include "framework/text.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace framework::linux_backend {

namespace {

// Both ends of a pipe, closed when dropped.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

// Copying is deleted because two owners would destroy the same action list twice.
struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

Result<ProgramExit> run_to_end(const std::string& program, const std::vector<std::string>& args) {
  Pipe errors;
  int fds[2];
  // Close-on-exec keeps a program started meanwhile by another thread from inheriting the write
  // end, which would hold off end of file here. The child's duplicate on standard error does not
  // carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return err("cannot start " + program + ": " + errno_text(errno));
  errors.read_end = fds[0];
  errors.write_end = fds[1];

  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, errors.write_end, STDERR_FILENO);
  // Sockets, the store files and the log stay the application's.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);

  // These pointers borrow from program and args, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int started = 0;
  {
    // The spawn reads PATH and copies environ, which set_env and unset_env change under this same
    // lock.
    std::lock_guard lock(environment_mutex());
    started = ::posix_spawnp(&pid, program.c_str(), &spawn.actions, nullptr, argv.data(), environ);
  }
  if (started != 0) return err("cannot start " + program + ": " + errno_text(started));
  ::close(errors.write_end);
  // With the parent's write end open, the read loop would never see end of file. The -1 stops the
  // destructor from closing that number again after another thread may have been given it.
  errors.write_end = -1;

  ProgramExit exit;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(errors.read_end, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Past the limit the text is dropped but reading goes on, or the child would block on a full
    // pipe. With 100 bytes of room and 4096 read, 100 are kept and later reads add none.
    const auto room = kProgramErrorLimit - exit.stderr_text.size();
    exit.stderr_text.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return err("lost track of " + program + ": " + errno_text(errno));
  }
  // A normal exit with 3 gives 3; death by signal 9 gives 137, as shells report it.
  exit.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
  return exit;
}

class ChildPrograms final : public Programs {
 public:
  Result<ProgramExit> run(const std::string& program, const std::vector<std::string>& args) override {
    return run_to_end(program, args);
  }

  Task<Result<ProgramExit>> run_async(const std::string& program, std::vector<std::string> args) override {
    // The program may wait on the user for as long as the user likes: it is waited for on a
    // thread of its own, and the task sleeps on a timer until that thread wakes it.
    auto executor = co_await asio::this_coro::executor;
    auto wake = detail::make_wake_timer(executor);
    struct Slot {
      std::mutex mutex;
      std::optional<Result<ProgramExit>> outcome;
    };
    // The detached thread shares ownership of the slot and timer, so both outlive a coroutine that
    // is destroyed early.
    auto slot = std::make_shared<Slot>();
    std::thread([program, args = std::move(args), slot, wake] {
      auto outcome = run_to_end(program, args);
      {
        std::lock_guard lock(slot->mutex);
        slot->outcome.emplace(std::move(outcome));
      }
      detail::wake(wake);
    }).detach();
    for (;;) {
      {
        std::lock_guard lock(slot->mutex);
        // The slot alone decides when to finish: a wake without an outcome just waits again,
        // whatever the timer's error code says.
        if (slot->outcome) co_return std::move(*slot->outcome);
      }
      boost::system::error_code ec;
      co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

}  // namespace

std::unique_ptr<Programs> make_child_programs() { return std::make_unique<ChildPrograms>(); }

}  // namespace framework::linux_backend
