/*
 * Carries out page requests on the pill, `main` and toast windows and turns each outcome into a
 * result. Every command but the toast's first fetches the window manager from the application
 * state and ends with kNoWindowManager when there is none. Showing and hiding the pill await the
 * manager's own tasks, with a timer and log records around them. The other commands pack their
 * window calls into a lambda, which await_on_main runs on the main loop while the coroutine waits
 * for its answer.
 */
#include "commands/window.hpp"

#include <memory>
#include <optional>
#include <string>

#include "config/windows.hpp"
#include "framework/main_thread.hpp"
#include "framework/platform.hpp"
#include "state/app_state.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "window_manager.hpp"

namespace wexlor::commands::window {

namespace {

constexpr std::string_view kTarget = "wexlor_app_lib::commands::window";
constexpr char kLifecycle[] = "WINDOW_LIFECYCLE";

using framework::JsonValue;
using framework::Result;
using Level = framework::log::Level;
using utils::logger::log_with_context;

// Null both when the state is not registered yet and when it holds no manager, so callers need one
// check. The shared pointer keeps the manager alive across a caller's co_await, even if the state
// lets go of its own.
std::shared_ptr<const window_manager::WindowManager> manager_of(framework::App& app) {
  auto state = app.try_state<state::AppState>();
  return state ? state->get_window_manager() : nullptr;
}

// The records of a pill command that found no manager.
void log_no_manager(const utils::logger::OperationTimer& timer, const char* operation) {
  timer.fail(kNoWindowManager);
  log_with_context(Level::Error, "Window manager error", {{"operation", operation}, {"error", kNoWindowManager}});
}

}  // namespace

framework::Task<Result<void>> show_pill_widget(framework::App& app) {
  utils::logger::OperationTimer timer(kLifecycle);
  log_with_context(Level::Debug, "Window lifecycle operation",
                   {{"operation", "show_pill_widget"}, {"window_type", config::windows::kPill}, {"action", "show"}});
  const auto manager = manager_of(app);
  if (!manager) {
    log_no_manager(timer, "show_pill_widget");
    co_return framework::err(kNoWindowManager);
  }
  auto shown = co_await manager->show_pill_window();
  // The page receives the manager's error object unchanged; error_text() serves the log only. Each
  // way out of this coroutine ends the timer once, with fail or complete.
  if (!shown) {
    timer.fail(shown.error());
    log_with_context(
        Level::Error, "Window show failed",
        {{"operation", "show_pill_widget"}, {"window_type", config::windows::kPill}, {"error", shown.error_text()}});
    co_return shown.error();
  }
  timer.complete();
  log_with_context(Level::Info, "Window shown successfully",
                   {{"operation", "show_pill_widget"}, {"window_type", config::windows::kPill}, {"result", "success"}});
  log_info(kTarget, "Pill widget shown via WindowManager");
  co_return framework::ok();
}

framework::Task<Result<void>> hide_pill_widget(framework::App& app) {
  utils::logger::OperationTimer timer(kLifecycle);
  log_with_context(Level::Debug, "Window lifecycle operation",
                   {{"operation", "hide_pill_widget"}, {"window_type", config::windows::kPill}, {"action", "hide"}});
  const auto manager = manager_of(app);
  if (!manager) {
    log_no_manager(timer, "hide_pill_widget");
    co_return framework::err(kNoWindowManager);
  }
  auto hidden = co_await manager->hide_pill_window();
  if (!hidden) {
    timer.fail(hidden.error());
    log_with_context(
        Level::Error, "Window hide failed",
        {{"operation", "hide_pill_widget"}, {"window_type", config::windows::kPill}, {"error", hidden.error_text()}});
    co_return hidden.error();
  }
  timer.complete();
  log_with_context(Level::Info, "Window hidden successfully",
                   {{"operation", "hide_pill_widget"}, {"window_type", config::windows::kPill}, {"result", "success"}});
  log_info(kTarget, "Pill widget hidden via WindowManager");
  co_return framework::ok();
}

framework::Task<Result<void>> close_pill_widget(framework::App& app) {
  const auto manager = manager_of(app);
  if (!manager) co_return framework::err(kNoWindowManager);
  auto& loop = app.platform().loop();
  // The lambda only borrows `manager`. That holds because the coroutine frame, which owns the
  // pointer, stays suspended until the main loop has answered; a detached call would need its own
  // copy.
  auto close = [&manager] { return manager->close_pill_window(); };
  // A failed close ends the command here, before `main` is looked at.
  if (auto closed = co_await framework::await_on_main(loop, std::move(close)); !closed) co_return closed;

  // Closing the pill must not bring `main` up when the user had it hidden; a visible `main` is
  // left alone.
  if (auto main = manager->get_main_window()) {
    // Runs as a second main-loop call, after the close has finished, so it sees the visibility the
    // close left behind. Only a definite "not visible" leads to hide(): a visible `main` and a
    // failed query both answer false. True means that hide() was called; its own result is
    // dropped.
    auto hide_again = [&main] {
      auto visible = main->is_visible();
      if (!visible || *visible) return false;
      (void)main->hide();
      return true;
    };
    const bool hidden_again = co_await framework::await_on_main(loop, std::move(hide_again));
    if (hidden_again) log_info(kTarget, "Ensured main window stays hidden after pill close");
  }
  log_info(kTarget, "Pill widget closed via WindowManager");
  co_return framework::ok();
}

framework::Task<Result<void>> focus_main_window(framework::App& app) {
  const auto manager = manager_of(app);
  if (!manager) co_return framework::err(kNoWindowManager);
  auto main = manager->get_main_window();
  // Having no `main` window counts as success, unlike having no manager.
  if (!main) co_return framework::ok();
  auto bring_up = [&main]() -> Result<void> {
    auto visible = main->is_visible();
    // A failed visibility query is treated as hidden here, so show() is still tried. When show()
    // fails its error is the answer and no focus is requested.
    if (!visible || !*visible) {
      if (auto shown = main->show(); !shown) return shown;
    }
    return main->set_focus();
  };
  co_return co_await framework::await_on_main(app.platform().loop(), std::move(bring_up));
}

framework::Task<Result<void>> hide_toast_window(framework::App& app) {
  // Two layers: an empty optional means there is no toast window, a filled one carries the result
  // of hide(). Lookup and hide share one main-loop call, so no other main-thread work comes
  // between them.
  auto hide = [&app]() -> std::optional<Result<void>> {
    auto toast = app.get_window(config::windows::kToast);
    if (!toast) return std::nullopt;
    return toast->hide();
  };
  auto hidden = co_await framework::await_on_main(app.platform().loop(), std::move(hide));
  if (!hidden) co_return framework::ok();
  // The first star opens the optional, and the test is then on the Result inside, so this passes
  // on a failed hide().
  if (!*hidden) co_return *hidden;
  log_debug(kTarget, "Toast window hidden by frontend request");
  co_return framework::ok();
}

std::vector<framework::command::Command> commands() {
  return {
      framework::command::make("show_pill_widget", show_pill_widget),
      framework::command::make("hide_pill_widget", hide_pill_widget),
      framework::command::make("close_pill_widget", close_pill_widget),
      framework::command::make("hide_toast_window", hide_toast_window),
      framework::command::make("focus_main_window", focus_main_window),
  };
}

}  // namespace wexlor::commands::window
