#pragma once
// Single instance: the first launch of the application for a user owns the instance; a later
// launch hands its arguments and working directory to it and ends.
//
// Linux: a Unix socket in the user's runtime folder (a private 0700 folder when the session has
// none), guarded by flock on a lock file beside it. The owner accepts a handover only from a
// peer of its own user id (SO_PEERCRED); anything else is dropped unanswered.
// Sim: an in-process stand-in; the test plays the second launch.
//
// Thread affinity: claim() on the main thread, once, while the application starts. The callback
// runs on a task of the asynchronous runtime, one call per accepted handover.

#include <functional>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace framework {

struct SecondLaunch {
  std::vector<std::string> arguments;  // without the program name
  std::string working_directory;

  bool operator==(const SecondLaunch&) const = default;
};

using SecondInstanceCallback = std::function<void(SecondLaunch launch)>;

enum class InstanceRole {
  Primary,    // this process owns the instance; the callback is armed
  Secondary,  // the running instance took this launch over; end the process
};

// The error a start-up gives when it handed over to a running instance.
inline constexpr const char* kAnotherInstanceRunning = "another instance is running";

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Fails when the instance can be neither owned nor reached (for example a socket path that is
  // too long, or a running instance that does not answer).
  virtual Result<InstanceRole> claim(SecondInstanceCallback on_second_launch) = 0;
};

}  // namespace framework
