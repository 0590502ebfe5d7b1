#pragma once
// System notifications: a title and a body shown by the desktop.
//
// Linux: libnotify, to the notification daemon on the session bus; without a daemon show() fails
// with the bus's error text. Sim: a record of what was shown, with a failure switch.
//
// Thread affinity: any thread. show() blocks for the round trip to the daemon.

#include <string>

#include "framework/result.hpp"

namespace framework {

class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual Result<void> show(const std::string& title, const std::string& body) = 0;
};

}  // namespace framework
