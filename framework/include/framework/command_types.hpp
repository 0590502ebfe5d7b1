#pragma once
// The TypeScript type of a command's argument or result, or of an event's payload, as the pages
// see it, so the pages' contract module can be generated from the command rows and the event
// table. A record with a JSON form of its own names its type with a `kTypeScript` member; a plain
// record lists its fields instead (`fields()`), and both its JSON form and its type are derived
// from that one list.
//
// Thread affinity: any thread; pure.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

// One field of a plain record: its key in the JSON form and the member that holds it.
template <typename Record, typename T>
struct Field {
  std::string_view key;
  T Record::*member;
  using Type = T;
};

template <typename Record, typename T>
constexpr Field<Record, T> field(std::string_view key, T Record::*member) {
  return {key, member};
}

// A plain record: `static constexpr auto fields()` answers a std::tuple of Field, in the order of
// the JSON form.
template <typename T>
concept HasFields = requires {
  std::tuple_size<decltype(T::fields())>::value;
};

// "{ key: type; key: type }", the fields in their order.
template <HasFields T>
struct TypeOf<T> {
  static std::string get() {
    std::string text = "{";
    bool first = true;
    std::apply(
        [&](const auto&... each) {
          ((text += (first ? " " : "; ") + std::string(each.key) + ": " +
                    type_of<typename std::decay_t<decltype(each)>::Type>(),
            first = false),
           ...);
        },
        T::fields());
    return text + " }";
  }
};

template <typename T>
concept HasJsonForm = requires(const T& value) {
  { value.to_json() } -> std::convertible_to<framework::JsonValue>;
};

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The JSON form of a value whose type type_of describes: a plain record as an object with its
// fields in order, an absent optional as null.
template <typename T>
framework::JsonValue json_of(const T& value) {
  if constexpr (HasJsonForm<T>) {
    return value.to_json();
  } else if constexpr (HasFields<T>) {
    framework::JsonValue out = framework::JsonValue::object();
    std::apply([&](const auto&... each) { ((out[std::string(each.key)] = json_of(value.*(each.member))), ...); },
               T::fields());
    return out;
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? json_of(*value) : framework::JsonValue(nullptr);
  } else if constexpr (std::is_same_v<T, framework::JsonValue>) {
    return value;
  } else {
    return framework::JsonValue(value);
  }
}

}  // namespace framework::typescript
