#pragma once
// What the program answers on its own command line before it starts anything: --help and
// --version print a text and end the process; every other argument is left to the application
// (a second launch hands its arguments to the running instance).
//
// Thread affinity: any thread (pure).

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wexlor::lib {

struct CommandLineAnswer {
  std::string text;  // for standard output
  int exit_status = 0;
};

// arguments: without the program name.
std::optional<CommandLineAnswer> answer_command_line(std::span<const std::string_view> arguments,
                                                     std::string_view version);

}  // namespace wexlor::lib
