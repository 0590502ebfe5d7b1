#pragma once
// The linux backend's entry: the real desktop behind the Platform interface. Only programs that
// link the linux backend see this header.
//
// Thread affinity: make_linux_platform on the thread that becomes the main thread.

#include <memory>
#include <string>

#include "framework/platform.hpp"
#include "framework/result.hpp"

namespace framework {

struct LinuxOptions {
  std::string identifier;    // the bundle identifier naming the per-user folders
  std::string product_name;  // shown in desktop entries (launch at login); the identifier when empty
};

// The real desktop. Fails when no display can be opened.
Result<std::unique_ptr<Platform>> make_linux_platform(const LinuxOptions& options);

}  // namespace framework
