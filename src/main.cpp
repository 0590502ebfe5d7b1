// Process entry of the Wexlor desktop application.

#include <cstdio>
#include <string>

#include "config/app_config.hpp"
#include "framework/platform.hpp"
#include "lib/run.hpp"

int main() {
  auto platform = framework::make_linux_platform(
      {std::string(wexlor::config::kIdentifier), std::string(wexlor::config::kProductName)});
  if (!platform) {
    std::fprintf(stderr, "Wexlor failed to start: %s\n", platform.error_text().c_str());
    return 1;
  }
#ifdef WEXLOR_PROGRAM_VERSION
  // The development build's copy that calls itself the next version (src/CMakeLists.txt).
  auto result = wexlor::lib::run(**platform, WEXLOR_PROGRAM_VERSION);
#else
  auto result = wexlor::lib::run(**platform);
#endif
  if (!result) {
    (*platform)->process().write_stderr("Wexlor failed to start: " + result.error_text() + "\n");
    return 1;
  }
  return 0;
}
