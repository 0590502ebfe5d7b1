/*
 * Spawns a program with its standard output on a pipe and collects what it prints in output_. The
 * constructor polls the pipe until address lines can be parsed from that text, and address() then
 * looks services up in the map it filled. stop() and the destructor share pid_, which goes back to
 * -1 once the child is reaped, so a later call does not signal a process that is gone.
 */
#include "support/dev_services_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

extern char** environ;

namespace wexlor::testing {

std::string dev_services_binary() { return WEXLOR_DEV_SERVICES_BINARY; }

DevServicesProcess::DevServicesProcess(std::vector<std::string> options, std::chrono::milliseconds wait) {
  // Free ports, so tests run beside a development session and beside each other.
  options.insert(options.begin(), "--free-ports=yes");

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends close on exec, but the copy made by dup2 does not carry that flag, so the child
  // keeps its standard output.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<std::string> args{dev_services_binary()};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn returns.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  // The address lines come together once every service listens.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (addresses_.empty() && std::chrono::steady_clock::now() < deadline) {
    read_available(std::chrono::milliseconds(50));
    std::istringstream lines(output_);
    std::string line;
    while (std::getline(lines, line)) {
      const auto marker = line.find(": http://");
      if (marker != std::string::npos && line.find(' ') == marker + 1) {
        addresses_[line.substr(0, marker)] = line.substr(marker + 2);
      }
    }
  }
}

DevServicesProcess::~DevServicesProcess() {
  if (pid_ > 0) (void)stop();
  if (pid_ > 0) {  // still running after the wait
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string DevServicesProcess::address(const std::string& service) const {
  auto it = addresses_.find(service);
  return it == addresses_.end() ? std::string() : it->second;
}

void DevServicesProcess::read_available(std::chrono::milliseconds wait) {
  if (out_fd_ < 0) return;
  pollfd fd{out_fd_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return;
  char buffer[4096];
  const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
  if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
}

std::string DevServicesProcess::output() {
  read_available(std::chrono::milliseconds(0));
  return output_;
}

std::optional<int> DevServicesProcess::stop(std::chrono::milliseconds wait) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);  // pid_ is always the child's own id here, never 0 or -1
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    // Draining the pipe while waiting keeps a child that still prints from blocking on a full pipe
    // and never exiting.
    read_available(std::chrono::milliseconds(20));
  }
  // pid_ stays set after a timeout, which is how the destructor knows to kill the child.
  return std::nullopt;
}

}  // namespace wexlor::testing
