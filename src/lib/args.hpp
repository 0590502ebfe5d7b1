#pragma once
// Decoding a command's JSON arguments (camelCase keys) into typed values, with the framework's
// invalid-args texts.

#include <optional>
#include <string>
#include <string_view>

#include "framework/command_errors.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"

namespace wexlor::lib {

// "invalid type: <what the value is>, expected <expected>".
std::string invalid_type_reason(const framework::JsonValue& value, std::string_view expected);

class Args {
 public:
  Args(std::string command, const framework::JsonValue& args) : command_(std::move(command)), args_(args) {}

  // A required string / boolean; a missing key and a wrong type (null included) are errors.
  framework::Result<std::string> string(std::string_view key) const;
  framework::Result<bool> boolean(std::string_view key) const;
  // Absent or null gives none.
  framework::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  framework::Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  // A required value of any JSON type.
  framework::Result<framework::JsonValue> value(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  const framework::JsonValue* find(std::string_view key) const;
  framework::Error error(std::string_view key, std::string_view reason) const;

  std::string command_;
  const framework::JsonValue& args_;
};

}  // namespace wexlor::lib
