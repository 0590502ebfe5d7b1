// Process entry of the Wexlor desktop application.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "framework/linux_platform.hpp"
#include "framework/platform.hpp"
#include "framework/process.hpp"
#include "lib/command_line.hpp"
#include "lib/run.hpp"

namespace {

#ifdef WEXLOR_PROGRAM_VERSION
// The development build's copy that calls itself the next version (src/CMakeLists.txt).
constexpr std::string_view kProgramVersion = WEXLOR_PROGRAM_VERSION;
#else
constexpr std::string_view kProgramVersion = wexlor::config::kVersion;
#endif

}  // namespace

int main(int argc, char** argv) {
  // Before anything starts: no display, bus or second-instance check is needed to answer these.
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto answer = wexlor::lib::answer_command_line(arguments, kProgramVersion)) {
    std::fputs(answer->text.c_str(), stdout);
    return answer->exit_status;
  }
  auto platform = framework::make_linux_platform(
      {std::string(wexlor::config::kIdentifier), std::string(wexlor::config::kProductName)});
  if (!platform) {
    std::fprintf(stderr, "Wexlor failed to start: %s\n", platform.error_text().c_str());
    return 1;
  }
  auto result = wexlor::lib::run(**platform, kProgramVersion);
  if (!result) {
    (*platform)->process().write_stderr("Wexlor failed to start: " + result.error_text() + "\n");
    return 1;
  }
  return 0;
}
