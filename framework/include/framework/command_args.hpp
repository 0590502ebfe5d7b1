#pragma once
// Decoding a command's JSON arguments (camelCase keys) into typed values, with the framework's
// invalid-args texts. A command row (framework/command.hpp) decodes each handler parameter
// with the Decoder of its type; a module whose command takes a structured argument specialises
// Decoder for that type next to the type.
//
// Thread affinity: any thread; pure.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/command_errors.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"

namespace framework::args {

// What a JSON value is, as the reasons of the invalid-args texts name it: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
// A string that is not UTF-8 is shown with U+FFFD in place of the bad bytes.
template <typename Json>
std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "an unexpected value";
  }
}

// "invalid type: <what the value is>, expected <expected>".
template <typename Json>
std::string invalid_type_reason(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

class Args {
 public:
  // `args` must outlive this reader.
  Args(std::string command, const framework::JsonValue& args) : command_(std::move(command)), args_(args) {}
  // The call's arguments, with the call for the decoders of its caller; `call` must outlive it.
  explicit Args(const framework::CommandCall& call) : command_(call.command), args_(call.args), call_(&call) {}

  // A required string / boolean; a missing key and a wrong type (null included) are errors.
  framework::Result<std::string> string(std::string_view key) const;
  framework::Result<bool> boolean(std::string_view key) const;
  // Absent or null gives none.
  framework::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  framework::Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  // A required value of any JSON type.
  framework::Result<framework::JsonValue> value(std::string_view key) const;
  // The value under key, or null when it is missing: for decoders that take absent and null alike.
  const framework::JsonValue* find(std::string_view key) const;

  // The framework's whole "invalid args `<key>` for command `<command>`: <reason>" error.
  framework::Error error(std::string_view key, std::string_view reason) const;

  const std::string& command() const { return command_; }
  // The call being decoded; null for arguments read without one.
  const framework::CommandCall* call() const { return call_; }

 private:
  std::string command_;
  const framework::JsonValue& args_;
  const framework::CommandCall* call_ = nullptr;
};

// How a handler parameter of type T is read from the call's arguments under its key.
// Specialisations: std::string, bool, std::optional<std::string>, std::optional<bool>,
// std::optional<framework::JsonValue> (any value, or none) and framework::JsonValue (any value,
// required).
template <typename T>
struct Decoder;

template <>
struct Decoder<std::string> {
  static framework::Result<std::string> decode(const Args& args, std::string_view key) { return args.string(key); }
};
template <>
struct Decoder<bool> {
  static framework::Result<bool> decode(const Args& args, std::string_view key) { return args.boolean(key); }
};
template <>
struct Decoder<std::optional<std::string>> {
  static framework::Result<std::optional<std::string>> decode(const Args& args, std::string_view key) {
    return args.optional_string(key);
  }
};
template <>
struct Decoder<std::optional<bool>> {
  static framework::Result<std::optional<bool>> decode(const Args& args, std::string_view key) {
    return args.optional_boolean(key);
  }
};
template <>
struct Decoder<std::optional<framework::JsonValue>> {
  // Absent or null gives none; any other value is taken as it is.
  static framework::Result<std::optional<framework::JsonValue>> decode(const Args& args, std::string_view key) {
    const auto* v = args.find(key);
    if (!v || v->is_null()) return std::optional<framework::JsonValue>();
    return std::optional<framework::JsonValue>(*v);
  }
};
template <>
struct Decoder<framework::JsonValue> {
  static framework::Result<framework::JsonValue> decode(const Args& args, std::string_view key) {
    return args.value(key);
  }
};

}  // namespace framework::args
