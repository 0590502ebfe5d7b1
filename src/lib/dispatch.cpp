#include "lib/dispatch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/table.hpp"
#include "framework/panic.hpp"
#include "framework/runtime.hpp"

namespace wexlor::lib {

namespace {

using commands::command::CommandResult;

void answer(framework::Responder& responder, CommandResult result) {
  if (result) {
    responder.resolve(std::move(result).value());
  } else {
    responder.reject(result.error_text());
  }
}

framework::Task<void> store_result(std::optional<CommandResult>& out, commands::command::Started task) {
  out.emplace(co_await std::move(task));
}

// A "now" handler does not await, so its task runs to its end right here on the calling thread.
CommandResult run_here(commands::command::Started task) {
  boost::asio::io_context here;
  std::optional<CommandResult> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(here, store_result(result, std::move(task)), [&](std::exception_ptr e) { failure = e; });
  here.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) framework::panic("a \"now\" command awaited work outside the dispatcher");
  return std::move(*result);
}

// The call's task: a panic inside a handler still answers the page before the task ends.
framework::Task<void> run_command(framework::App& app, const commands::command::Command& row,
                                  framework::CommandCall call) {
  try {
    const commands::args::Args args(call.command, call.args);
    auto started = row.start(app, args);
    if (!started) {
      call.responder->reject(started.error_text());
      co_return;
    }
    auto task = std::move(started).value();
    answer(*call.responder, co_await std::move(task));
  } catch (const framework::TaskAborted&) {
    call.responder->reject("command aborted");
    throw;
  } catch (...) {
    auto info = framework::panic_info_from(std::current_exception());
    call.responder->reject(info.message.value_or("Unknown panic payload"));
    throw;
  }
}

}  // namespace

bool dispatch_command(framework::App& app, framework::CommandCall& call) {
  static const auto kLengths = commands::table::dispatcher_name_lengths();
  if (call.command.size() < kLengths.shortest || call.command.size() > kLengths.longest) return false;
  const auto* row = commands::table::find(call.command);
  if (!row || !row->has_handler()) return false;
  if (row->now) {
    const commands::args::Args args(call.command, call.args);
    auto started = row->start(app, args);
    answer(*call.responder, started ? run_here(std::move(started).value()) : CommandResult(started.error()));
    return true;
  }
  app.runtime().spawn(run_command(app, *row, std::move(call)));
  return true;
}

}  // namespace wexlor::lib
