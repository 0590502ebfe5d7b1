/*
 * Stands in for the process: variables live in a map and output is gathered in strings, so those
 * of the test program stay untouched. exit() and relaunch() only record the request, and exit()
 * also tells the loop to quit, so code after a call to it goes on running.
 */
#include <utility>

#include "backend.hpp"

namespace framework::sim {

// Holds the loop by reference, so the loop must outlive this object.
SimProcess::SimProcess(std::map<std::string, std::string> env, std::filesystem::path cwd, SimLoop& loop)
    : env_(std::move(env)), cwd_(std::move(cwd)), loop_(loop) {}

std::optional<std::string> SimProcess::get_env(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = env_.find(name);
  if (it == env_.end()) return std::nullopt;
  return it->second;
}

void SimProcess::set_env(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  env_[name] = value;
}

void SimProcess::unset_env(const std::string& name) {
  std::lock_guard lock(mutex_);
  env_.erase(name);
}

void SimProcess::write_stdout(std::string_view text) {
  std::lock_guard lock(mutex_);
  stdout_.append(text);
}

void SimProcess::write_stderr(std::string_view text) {
  std::lock_guard lock(mutex_);
  stderr_.append(text);
}

std::filesystem::path SimProcess::current_dir() { return cwd_; }

void SimProcess::exit(int status) {
  {
    std::lock_guard lock(mutex_);
    // The first status is kept: exit(1) followed by exit(0) leaves 1 here, though the loop is told
    // of both.
    if (!exit_status_) exit_status_ = status;
  }
  // Called without the lock, so that whatever quitting sets off can use this object.
  loop_.quit(status);
}

Result<void> SimProcess::relaunch() {
  std::lock_guard lock(mutex_);
  // Counts attempts, including those that the scripted failure turns down.
  ++relaunches_;
  // Qualified because the member err() hides the free function of that name.
  if (relaunch_failure_) return framework::err(*relaunch_failure_);
  return ok();
}

void SimProcess::fail_relaunch(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  relaunch_failure_ = std::move(reason);
}

int SimProcess::relaunches() const {
  std::lock_guard lock(mutex_);
  return relaunches_;
}

std::string SimProcess::out() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string SimProcess::err() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::optional<int> SimProcess::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

std::map<std::string, std::string> SimProcess::env() const {
  std::lock_guard lock(mutex_);
  return env_;
}

}  // namespace framework::sim
