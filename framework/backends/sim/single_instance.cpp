/*
 * Plays both sides of a single-instance check: the program claims its role, and a simulated later
 * launch is passed to the callback that the claim stored. A claim has to succeed as primary before
 * a second launch is accepted. The callback then runs as a task on the runtime, outside the mutex
 * that guards the state.
 */
#include <utility>

#include "framework/sim_services.hpp"

namespace framework::sim {

SimSingleInstance::SimSingleInstance(std::function<Runtime&()> runtime, std::function<SecondLaunch()> this_launch)
    : runtime_(std::move(runtime)), this_launch_(std::move(this_launch)) {}

Result<InstanceRole> SimSingleInstance::claim(SecondInstanceCallback on_second_launch) {
  std::lock_guard lock(mutex_);
  if (failure_) return err(*failure_);
  if (primary_) return err("the single instance was already claimed");
  if (other_running_) {
    // A secondary hands over its own launch and keeps no callback, so is_primary() stays false.
    handed_over_.push_back(this_launch_());
    return InstanceRole::Secondary;
  }
  primary_ = true;
  callback_ = std::move(on_second_launch);
  return InstanceRole::Primary;
}

void SimSingleInstance::set_other_instance_running(bool running) {
  std::lock_guard lock(mutex_);
  other_running_ = running;
}

void SimSingleInstance::fail_claim(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<SecondLaunch> SimSingleInstance::handed_over() const {
  std::lock_guard lock(mutex_);
  return handed_over_;
}

bool SimSingleInstance::is_primary() const {
  std::lock_guard lock(mutex_);
  return primary_;
}

bool SimSingleInstance::second_launch(SecondLaunch launch) {
  SecondInstanceCallback callback;
  {
    std::lock_guard lock(mutex_);
    if (!primary_) return false;
    callback = callback_;
  }
  if (callback) {
    // The launch is moved into the task, which therefore does not depend on this call's arguments.
    runtime_().spawn(std::function<void()>([callback, launch = std::move(launch)]() mutable { callback(launch); }));
  }
  return true;
}

}  // namespace framework::sim
