#pragma once
// Errors at the framework's boundaries are values carrying the text a user or a page sees.

#include <cassert>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace framework {

// What kind of failure an error is, for the callers that react to one kind differently. The text
// stays what the user or page sees; nobody compares texts.
enum class ErrorKind {
  Failed = 0,       // the operation failed; the text says why
  InvalidArgument,  // the caller's input was refused
  NotFound,         // what was asked for does not exist
  Unsupported,      // not supported on this platform
  Busy,             // another operation of the same kind is running; retrying later may succeed
  Panicked,         // the work raised a panic instead of answering
  Aborted,          // the work was cancelled
  NotRunning,       // what the operation would stop or act on is not running (a stop before a start)
  NotAllowed,       // the user or the system has not allowed it
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Failed;
  // Where the error was made: for logs and debugging, never shown to the user.
  std::source_location location;

  Error() = default;
  explicit Error(std::string text, std::source_location where = std::source_location::current())
      : message(std::move(text)), location(where) {}
  Error(ErrorKind error_kind, std::string text, std::source_location where = std::source_location::current())
      : message(std::move(text)), kind(error_kind), location(where) {}
  const std::string& text() const { return message; }
  bool is(ErrorKind k) const { return kind == k; }
};

// E is the error type; a service whose callers branch on the kind of failure carries it in its own
// error type (which keeps a `message`).
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  const std::string& error_text() const { return error().message; }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const {
    assert(!ok_);
    return error_;
  }
  const std::string& error_text() const { return error_.message; }

 private:
  E error_;
  bool ok_ = true;
};

inline Result<void> ok() { return {}; }
inline Error err(std::string text, std::source_location where = std::source_location::current()) {
  return Error(std::move(text), where);
}
inline Error err(ErrorKind kind, std::string text, std::source_location where = std::source_location::current()) {
  return Error(kind, std::move(text), where);
}

}  // namespace framework
