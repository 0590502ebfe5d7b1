#include <cstddef>
#include <string>
#include <system_error>

#include "desktop_services.hpp"
#include "framework/files.hpp"
#include "framework/instance_socket.hpp"

namespace framework::linux_backend {

namespace {

// Larger than any command line the kernel takes.
constexpr std::size_t kCommandLineBytes = 16 * 1024 * 1024;

// The command line as the kernel keeps it: NUL-separated, the program name first.
SecondLaunch this_launch() {
  SecondLaunch launch;
  auto read = read_file("/proc/self/cmdline", kCommandLineBytes);
  const std::string all = read.ok() ? read->value_or("") : "";
  std::size_t start = 0;
  bool program = true;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!program) launch.arguments.emplace_back(all, start, end - start);
    program = false;
    start = end + 1;
  }
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  if (!error) launch.working_directory = cwd.string();
  return launch;
}

}  // namespace

std::unique_ptr<SingleInstance> make_unix_single_instance(Paths& paths, std::function<Runtime&()> runtime) {
  return instance_socket::make_socket_single_instance(paths, std::move(runtime), &this_launch);
}

}  // namespace framework::linux_backend
