/*
 * Scans the arguments from left to right and lets the first known flag decide the answer. A match
 * yields the finished text with exit status 0; no match yields nothing, which tells the caller to
 * start normally.
 */
#include "lib/command_line.hpp"

#include "config/app_config.hpp"

namespace wexlor::lib {

std::optional<CommandLineAnswer> answer_command_line(std::span<const std::string_view> arguments,
                                                     std::string_view version) {
  // Unknown arguments are skipped and do not end the scan: `foo -V` still prints the version, and
  // `--help -V` prints only the help. Flags must match whole, so `-hV` is not recognised.
  for (const auto argument : arguments) {
    if (argument == "--version" || argument == "-V") {
      return CommandLineAnswer{std::string(config::kProductName) + " " + std::string(version) + "\n", 0};
    }
    if (argument == "--help" || argument == "-h") {
      std::string text;
      text += "Usage: wexlor-app [--help] [--version]\n\n";
      text += std::string(config::kProductName) +
              " records the microphone while its shortcut is held or toggled, and types what was said "
              "at the cursor of the front application.\n";
      text += "It runs in the background: its menu is in the desktop's status area (tray).\n";
      text += "Launching it again while it runs shows its window in the running instance.\n\n";
      text += "Options:\n";
      text += "  -h, --help     show this text and exit\n";
      text += "  -V, --version  show the version and exit\n\n";
      text +=
          "It needs an X11 display (on a Wayland desktop, XWayland): its shortcuts and its typing reach X "
          "clients only.\n";
      text += "Its log files are in $XDG_DATA_HOME/" + std::string(config::kIdentifier) +
              "/logs (~/.local/share when XDG_DATA_HOME is not set).\n";
      return CommandLineAnswer{std::move(text), 0};
    }
  }
  return std::nullopt;
}

}  // namespace wexlor::lib
