/*
 * Unwraps the platform factory's result, so a caller gets a working platform or the process has
 * already ended.
 */
#include "support/test_platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "framework/linux_platform.hpp"

namespace wexlor::desktop {

std::unique_ptr<framework::Platform> make_test_platform(const std::string& identifier,
                                                        const std::string& product_name) {
  auto made = framework::make_linux_platform({identifier, product_name});
  if (!made) {
    std::fprintf(stderr, "cannot start the linux backend: %s\n", made.error_text().c_str());
    std::exit(2);
  }
  // The result is a named local, so it has to be moved for its platform to leave it.
  return std::move(made).value();
}

}  // namespace wexlor::desktop
