#pragma once
// The TypeScript type of a command's argument or result as the pages see it, so the pages'
// contract module can be generated from the command rows. A record with a JSON form of its own
// names its type with a `kTypeScript` member.
//
// Thread affinity: any thread; pure.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/ipc.hpp"

namespace framework::typescript {

template <typename T>
struct TypeOf;

template <typename T>
std::string type_of() {
  return TypeOf<T>::get();
}

template <typename T>
concept NamesItsType = requires {
  { T::kTypeScript } -> std::convertible_to<std::string_view>;
};

template <NamesItsType T>
struct TypeOf<T> {
  static std::string get() { return std::string(T::kTypeScript); }
};
template <>
struct TypeOf<void> {
  static std::string get() { return "null"; }
};
template <>
struct TypeOf<std::string> {
  static std::string get() { return "string"; }
};
template <>
struct TypeOf<bool> {
  static std::string get() { return "boolean"; }
};
template <typename T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) struct TypeOf<T> {
  static std::string get() { return "number"; }
};
template <>
struct TypeOf<framework::JsonValue> {
  static std::string get() { return "JsonValue"; }
};
template <typename T>
struct TypeOf<std::optional<T>> {
  static std::string get() { return type_of<T>() + " | null"; }
};
template <typename T>
struct TypeOf<std::vector<T>> {
  static std::string get() { return "Array<" + type_of<T>() + ">"; }
};

}  // namespace framework::typescript
