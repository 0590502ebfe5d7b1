#pragma once
// The texts the command bridge answers with when a call's arguments cannot be decoded. Command
// handlers that decode a structured argument themselves use them so the page sees the same form.
//
// Thread affinity: any thread.

#include <string>
#include <string_view>

namespace framework {

// "invalid args `<arg>` for command `<command>`: <reason>"
inline std::string invalid_args_text(std::string_view command, std::string_view arg, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(arg).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

// The reason given for a required argument that the call lacks.
inline std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" missing required key ").append(key);
  return text;
}

}  // namespace framework
