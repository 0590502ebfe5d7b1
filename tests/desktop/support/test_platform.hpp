#pragma once
// The linux backend as a desktop test of its services makes it: under a test identity of its own,
// so its per-user folders are not the application's. Nothing can be tested without a display, so
// a platform that cannot start ends the process (status 2) after saying why on stderr
// ("cannot start the linux backend: <why>").
//
// Thread affinity: the thread that becomes the toolkit's main thread.

#include <memory>
#include <string>

#include "framework/platform.hpp"

namespace wexlor::desktop {

std::unique_ptr<framework::Platform> make_test_platform(const std::string& identifier, const std::string& product_name);

}  // namespace wexlor::desktop
