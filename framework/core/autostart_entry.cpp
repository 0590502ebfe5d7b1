/*
 * Builds the text of an autostart desktop entry and reads such text back to see whether it is
 * still switched on. Writing passes each variable value through an escaper: one for the command,
 * one for plain strings. Reading splits the text into lines, tracks which group it is in and looks
 * at two switch keys. The functions share no state, and only the icon lookup touches the file
 * system.
 */
#include <filesystem>
#include <sstream>
#include <string_view>

#include "framework/autostart.hpp"

namespace framework {

namespace {

// The desktop entry rules: an Exec argument with reserved characters is double-quoted, and
// inside the quotes " ` $ \ take a backslash. The whole value is then a string value, whose own
// escaping doubles every backslash again; % starts a field code and is written %%.
std::string exec_argument(const std::string& argument) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // An empty argument still has to be written as "" or it would vanish from the command.
  bool needs_quotes = argument.empty();
  for (char c : argument) {
    if (kReserved.find(c) != std::string_view::npos) needs_quotes = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  // Every character that takes a backslash is also reserved, so an unquoted argument never needed
  // one. For example /opt/a$b becomes "/opt/a\$b" here and "/opt/a\\$b" after the second pass; one
  // literal backslash ends up as four.
  std::string value = needs_quotes ? "\"" + quoted + "\"" : argument;
  std::string escaped;
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '%') {
      escaped += "%%";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// A raw newline would end the line, and the rest of the text would be read as a separate key.
std::string string_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// The result is a view into the caller's text. A carriage return is dropped only at the end, so
// lines ending in CRLF still match.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string autostart_desktop_entry(const std::string& name, const std::string& executable, const std::string& icon) {
  std::string entry;
  entry += "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Version=1.0\n";
  entry += "Name=" + string_value(name) + "\n";
  entry += "Exec=" + exec_argument(executable) + "\n";
  if (!icon.empty()) entry += "Icon=" + string_value(icon) + "\n";
  entry += "Terminal=false\n";
  entry += "X-GNOME-Autostart-enabled=true\n";
  return entry;
}

std::string application_icon(const std::filesystem::path& executable, const std::string& identifier) {
  // Two steps up from the executable is the install prefix: /usr/bin/app leads to
  // /usr/share/icons/hicolor/256x256/apps.
  const auto installed = executable.parent_path().parent_path() / "share" / "icons" / "hicolor" / "256x256" / "apps" /
                         (identifier + ".png");
  // With an error code the check reports a failure as false instead of throwing, and the bare
  // identifier is returned as an icon name.
  std::error_code error;
  if (std::filesystem::is_regular_file(installed, error)) return installed.string();
  return identifier;
}

bool autostart_entry_enabled(const std::string& entry) {
  std::istringstream lines(entry);
  std::string line;
  bool in_main_group = false;
  // Enabled is the default, and nothing sets it back to true: one matching key is enough to
  // disable the entry, whatever follows.
  bool enabled = true;
  while (std::getline(lines, line)) {
    std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      // Any other group header ends the main group, so the same keys further down are ignored.
      in_main_group = text == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trim(text.substr(0, equals));
    std::string_view value = trim(text.substr(equals + 1));
    if (key == "Hidden" && value == "true") enabled = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") enabled = false;
  }
  return enabled;
}

}  // namespace framework
