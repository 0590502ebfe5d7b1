#pragma once
// One command the pages may call: its name, the module it belongs to, whether it is answered
// "now" on the main thread, and its handler, whose parameters are decoded from the call's JSON
// arguments by their types. The framework's own services (page_services.hpp, the updater) and the
// application's command table are made of these rows, and the pages' contract module is generated
// from them.
//
// A handler has one shape:
//
//   framework::Task<framework::Result<R>> handler(framework::App& app, A1 a1, A2 a2, ...);
//
// (or framework::Task<R> for a handler that cannot fail). Each A is decoded with args::Decoder<A>
// under the camelCase key given at registration, in parameter order, and is taken by value; the
// first argument that fails answers its decoder's error and the handler does not run. A parameter
// whose type says kFromCall (the caller's window and origin) is read from the call instead; its
// key is not a page argument and is written "". R is the result: void answers null, anything else is converted with
// framework::JsonValue(R) or, when R has one, R::to_json(). An error's text is what the page's call is rejected with.
//
// A few service commands answer the call themselves, because their answer is not the handler's
// result: it comes from a dialog later, or precedes the end of the process (answering_itself).
//
// Thread affinity: a row is immutable once built. A "now" handler runs to its end on the main
// thread inside the dispatcher, so it must not await anything (no sleep, no blocking pool); every
// other handler runs as a runtime task.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/app_face.hpp"
#include "framework/command_args.hpp"
#include "framework/command_types.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"

namespace framework::command {

using CommandResult = framework::Result<framework::JsonValue>;

// The handler's task with its arguments already decoded, ready to be awaited.
using Started = framework::Task<CommandResult>;

struct Command {
  std::string_view name;
  std::string_view module;  // "commands::window"; filled in by the table, empty for granted_only
  bool now = false;
  // One of the dispatcher's names. False only for the names the permissions grant although the
  // application never handles them (granted_only).
  bool dispatched = true;
  // Decodes the arguments and, when they are all valid, answers the handler's task (not started).
  // Empty for a name the permissions grant but that has no handler: the dispatcher answers
  // "Command <name> not found" for it.
  std::function<framework::Result<Started>(framework::App&, const args::Args&)> start;
  // Instead of start: a handler that answers the call itself, on the main thread.
  std::function<void(framework::App&, framework::CommandCall&)> answer;
  // The arguments' camelCase keys with their TypeScript types, in parameter order, and the result's
  // type: what the pages' contract module declares for the command. Empty without a handler.
  std::vector<std::pair<std::string_view, std::string>> argument_types;
  std::string result_type;

  bool has_handler() const { return static_cast<bool>(start) || static_cast<bool>(answer); }
};

// A parameter read from the call (who called), not from its arguments.
template <typename T>
concept FromCall = requires {
  { T::kFromCall } -> std::convertible_to<bool>;
}
&&T::kFromCall;

namespace detail {

template <typename R>
concept HasToJson = requires(const R& r) {
  { r.to_json() } -> std::convertible_to<framework::JsonValue>;
};

template <typename R>
framework::JsonValue to_json(R&& value) {
  if constexpr (HasToJson<std::decay_t<R>>) {
    return value.to_json();
  } else {
    return framework::JsonValue(std::forward<R>(value));
  }
}

template <typename T>
struct IsResult : std::false_type {};
template <typename R>
struct IsResult<framework::Result<R>> : std::true_type {
  using Value = R;
};

// T is a framework::Result (its error answers the page) or a plain value (the handler cannot fail).
template <typename T>
framework::Task<CommandResult> as_command_result(framework::Task<T> task) {
  auto result = co_await std::move(task);
  if constexpr (IsResult<T>::value) {
    if (!result) co_return result.error();
    if constexpr (std::is_void_v<typename IsResult<T>::Value>) {
      co_return framework::JsonValue();
    } else {
      co_return to_json(std::move(result).value());
    }
  } else {
    co_return to_json(std::move(result));
  }
}

// Decodes every parameter in order; the first failure is answered.
template <typename... A, std::size_t... I>
framework::Result<std::tuple<A...>> decode_all(const args::Args& args,
                                               const std::array<std::string_view, sizeof...(A)>& keys,
                                               std::index_sequence<I...>) {
  std::tuple<std::optional<A>...> decoded;
  std::optional<framework::Error> failure;
  auto one = [&](auto& slot, std::string_view key) {
    using T = typename std::decay_t<decltype(slot)>::value_type;
    if (failure) return;
    auto value = args::Decoder<T>::decode(args, key);
    if (!value) {
      failure = value.error();
      return;
    }
    slot.emplace(std::move(value).value());
  };
  (one(std::get<I>(decoded), keys[I]), ...);
  (void)one;  // a handler without parameters decodes nothing
  if (failure) return *failure;
  return std::tuple<A...>(std::move(*std::get<I>(decoded))...);
}

}  // namespace detail

// T: framework::Result<R>, or a plain R for a handler that cannot fail.
template <typename T, typename... A>
using Handler = framework::Task<T> (*)(framework::App&, A...);

namespace detail {

template <typename R, typename... A>
Command make_row(std::string_view name, Handler<R, A...> handler,
                 const std::array<std::string_view, sizeof...(A)>& keys) {
  static_assert((!std::is_reference_v<A> && ...), "handler parameters are taken by value: the task outlives the call");
  Command row;
  row.name = name;
  std::size_t position = 0;
  auto argument = [&row]<typename T>(std::string_view key) {
    if constexpr (!FromCall<T>) row.argument_types.emplace_back(key, typescript::type_of<T>());
  };
  ((argument.template operator()<A>(keys[position++])), ...);
  (void)position;  // a handler without parameters has no key
  (void)argument;
  if constexpr (IsResult<R>::value) {
    row.result_type = typescript::type_of<typename IsResult<R>::Value>();
  } else {
    row.result_type = typescript::type_of<R>();
  }
  row.start = [handler, keys](framework::App& app, const args::Args& args) -> framework::Result<Started> {
    auto decoded = decode_all<A...>(args, keys, std::index_sequence_for<A...>{});
    if (!decoded) return decoded.error();
    auto task = std::apply([&](auto&&... a) { return handler(app, std::move(a)...); }, std::move(decoded).value());
    return as_command_result<R>(std::move(task));  // R: the handler's task value
  };
  return row;
}

}  // namespace detail

// A command whose handler takes no argument; whatever the call carries is ignored.
template <typename R>
Command make(std::string_view name, Handler<R> handler) {
  return detail::make_row<R>(name, handler, {});
}

// A command whose handler takes one decoded parameter per key, in order:
//   command::make("insert_text", insert_text, {"text"})
template <typename R, typename... A, std::size_t N>
Command make(std::string_view name, Handler<R, A...> handler, const std::string_view (&keys)[N]) {
  static_assert(N == sizeof...(A), "one argument key per handler parameter");
  std::array<std::string_view, N> key_array{};
  for (std::size_t i = 0; i < N; ++i) key_array[i] = keys[i];
  return detail::make_row<R, A...>(name, handler, key_array);
}

// A command answered on the main thread inside the dispatcher, without arguments or with one
// decoded parameter per key.
template <typename R>
Command make_now(std::string_view name, Handler<R> handler) {
  Command row = make<R>(name, handler);
  row.now = true;
  return row;
}
template <typename R, typename... A, std::size_t N>
Command make_now(std::string_view name, Handler<R, A...> handler, const std::string_view (&keys)[N]) {
  Command row = make<R, A...>(name, handler, keys);
  row.now = true;
  return row;
}

// A command whose handler answers the call itself (see the file comment), with the arguments and
// the result the pages' contract module declares for it.
inline Command answering_itself(std::string_view name,
                                std::function<void(framework::App&, framework::CommandCall&)> handler,
                                std::vector<std::pair<std::string_view, std::string>> argument_types,
                                std::string result_type) {
  Command row;
  row.name = name;
  row.now = true;
  row.answer = std::move(handler);
  row.argument_types = std::move(argument_types);
  row.result_type = std::move(result_type);
  return row;
}

// Main thread. Answers the call with the row's handler exactly once: a "now" handler runs to its
// end here; any other runs as a runtime task, and a panic inside it still answers the page (with
// the panic's text) before it ends the task; a row without a handler answers nothing and false.
bool answer_call(framework::App& app, const Command& row, framework::CommandCall& call);

// A dispatcher name whose handler is not written yet: answered "Command <name> not found" until
// its module registers it with make.
inline Command not_built(std::string_view name, bool now = false) {
  Command row;
  row.name = name;
  row.now = now;
  return row;
}

// A name that the permissions grant but that the application never handles.
inline Command granted_only(std::string_view name) {
  Command row = not_built(name);
  row.dispatched = false;
  return row;
}

}  // namespace framework::command
