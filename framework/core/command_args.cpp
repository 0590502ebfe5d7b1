/*
 * Reads typed values out of a command's JSON arguments and words the error when one is missing or
 * of the wrong type. All readers go through the same lookup, and their errors carry the command
 * and the key.
 */
#include "framework/command_args.hpp"

namespace framework::args {

// Arguments that are not an object count as having no keys, so required readers report the key as
// missing. The pointer refers into the stored arguments.
const framework::JsonValue* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  if (it == args_.end()) return nullptr;
  return &*it;
}

framework::Error Args::error(std::string_view key, std::string_view reason) const {
  return framework::Error(framework::invalid_args_text(command_, key, reason));
}

// Checks presence only: a key holding null succeeds here, while the string and boolean readers
// reject it as a wrong type.
framework::Result<framework::JsonValue> Args::value(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return error(key, framework::missing_key_reason(command_, key));
  return *v;
}

framework::Result<std::string> Args::string(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return error(key, framework::missing_key_reason(command_, key));
  if (!v->is_string()) return error(key, invalid_type_reason(*v, "a string"));
  return v->get<std::string>();
}

framework::Result<bool> Args::boolean(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return error(key, framework::missing_key_reason(command_, key));
  if (!v->is_boolean()) return error(key, invalid_type_reason(*v, "a boolean"));
  return v->get<bool>();
}

// A missing key and an explicit null both give an empty optional; a value of another type is still
// an error.
framework::Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return error(key, invalid_type_reason(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

framework::Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return error(key, invalid_type_reason(*v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

}  // namespace framework::args
