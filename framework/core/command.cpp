/*
 * Runs the handler behind a command call and sends its outcome to the call's responder. A row can
 * answer directly, run its task to the end on the calling thread, or have the task spawned on the
 * app's runtime. The last two share the conversion from result to resolve or reject.
 */
#include "framework/command.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "framework/panic.hpp"
#include "framework/runtime.hpp"

namespace framework::command {

namespace {

void answer(Responder& responder, CommandResult result) {
  if (result) {
    responder.resolve(std::move(result).value());
  } else {
    responder.reject(result.error_text());
  }
}

Task<void> store_result(std::optional<CommandResult>& out, Started task) { out.emplace(co_await std::move(task)); }

// A "now" handler does not await, so its task runs to its end right here on the calling thread.
CommandResult run_here(Started task) {
  boost::asio::io_context here;
  std::optional<CommandResult> result;
  std::exception_ptr failure;
  // The completion handler only records the exception; it is rethrown once run() has returned, on
  // the caller's stack.
  boost::asio::co_spawn(here, store_result(result, std::move(task)), [&](std::exception_ptr e) { failure = e; });
  here.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) panic("a \"now\" command awaited work outside the dispatcher");
  return std::move(*result);
}

// The call's task: a panic inside a handler still answers the page before the task ends.
Task<void> run_command(App& app, const Command& row, CommandCall call) {
  try {
    const args::Args args(call);
    auto started = row.start(app, args);
    if (!started) {
      // A start that fails yields no task, so its error is the whole answer.
      call.responder->reject(started.error_text());
      co_return;
    }
    auto task = std::move(started).value();
    answer(*call.responder, co_await std::move(task));
  } catch (const TaskAborted&) {
    call.responder->reject("command aborted");
    // Rethrown after the answer, so whoever runs the task still learns how it ended.
    throw;
  } catch (...) {
    auto info = panic_info_from(std::current_exception());
    call.responder->reject(info.message.value_or("Unknown panic payload"));
    throw;
  }
}

}  // namespace

// Returns false, with the call untouched and unanswered, when the row has no handler.
bool answer_call(App& app, const Command& row, CommandCall& call) {
  if (row.answer) {
    row.answer(app, call);
    return true;
  }
  if (!row.start) return false;
  if (row.now) {
    const args::Args args(call);
    auto started = row.start(app, args);
    answer(*call.responder, started ? run_here(std::move(started).value()) : CommandResult(started.error()));
    return true;
  }
  // The call moves into the coroutine, which outlives this function; app and row are passed by
  // reference and must outlive the task.
  app.runtime().spawn(run_command(app, row, std::move(call)));
  return true;
}

}  // namespace framework::command
