#pragma once
// A value or the text that says why there is none, for the stand-ins' own helpers.

#include <optional>
#include <string>
#include <utility>

namespace wexlor::dev_services {

template <typename T>
struct Outcome {
  std::optional<T> value;
  std::string error;

  Outcome(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  static Outcome failure(std::string text) {
    Outcome out;
    out.error = std::move(text);
    return out;
  }
  bool ok() const { return value.has_value(); }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }

 private:
  Outcome() = default;
};

}  // namespace wexlor::dev_services
