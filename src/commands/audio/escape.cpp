/*
 * Takes Escape as a global shortcut for one recording and gives it back at the end. Both
 * directions parse the key on the task, then change the grabs in a single call on the main thread,
 * so a registration and a release cannot interleave. The recorder's escape_held flag, set and
 * cleared inside those calls, tells whether a grab is in place. Each side also resets the
 * first-press flag and its timer in AppState.
 */
#include "commands/audio/escape.hpp"

#include <atomic>
#include <optional>
#include <vector>

#include "commands/audio/session.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/main_thread.hpp"
#include "framework/platform.hpp"
#include "state/app_state.hpp"

namespace wexlor::commands::audio {

namespace {

using framework::Result;

// Escape with every combination of modifiers: in push-to-talk the user still holds the
// shortcut's modifiers when pressing it.
std::vector<framework::Shortcut> escape_variants() {
  std::vector<framework::Shortcut> out;
  // The modifiers form a four-bit mask, so 0 to 15 covers all 16 combinations; 5, for example,
  // sets bits 0 and 2.
  for (std::uint8_t modifiers = 0; modifiers < 16; ++modifiers) out.push_back({modifiers, "Escape"});
  return out;
}

}  // namespace

framework::Task<void> register_escape(framework::App& app, std::shared_ptr<RecorderState> recorder,
                                      std::uint64_t session) {
  auto state = app.try_state<state::AppState>();
  if (!state) co_return;
  auto& shortcuts = app.platform().global_shortcuts();
  auto escape = shortcuts.parse("Escape");
  if (!escape) {
    // Nothing about the recording depends on Escape: it goes on without the cancel.
    log_error(kTarget, "Failed to parse ESC shortcut: " + escape.error_text());
    log_warn(kTarget, "Recording will continue without ESC cancellation support");
    co_return;
  }
  log_info(kTarget, "Attempting to register ESC shortcut: " + escape->to_string());
  // A first press left from an earlier recording must not count towards this one's double press,
  // so the flag and its timer go before the grab.
  state->escape_pressed_once->store(false, std::memory_order_release);
  if (auto timer = state->escape_timer_task->take()) timer->abort();
  // Gives nullopt when no grab was tried, otherwise the result for plain Escape; the three log
  // branches below rest on that difference.
  auto grab = [&shortcuts, recorder, session, plain = *escape]() -> std::optional<Result<void>> {
    // An end that came first has released already: taking Escape now would keep it for good.
    if (!session_open(*recorder, session) || recorder->escape_held) return std::nullopt;
    auto registered = shortcuts.register_shortcut(plain);
    if (!registered) return registered;
    // Set only once plain Escape is taken, so a refused grab leaves it false. A refused variant
    // does not change it.
    recorder->escape_held = true;
    for (const auto& variant : escape_variants()) {
      if (variant == plain) continue;
      if (auto taken = shortcuts.register_shortcut(variant); !taken) {
        log_debug(kTarget, "ESC with modifiers not registered: " + variant.to_string() + ": " + taken.error_text());
      }
    }
    return registered;
  };
  auto registered = co_await framework::await_on_main(app.platform().loop(), std::move(grab));
  if (!registered) {
    log_info(kTarget, "Recording ended before ESC was registered");
  } else if (*registered) {
    log_info(kTarget, "Successfully registered global ESC key for recording cancellation");
  } else {
    log_error(kTarget, "Failed to register ESC shortcut: " + registered->error_text());
    log_warn(kTarget, "Recording will continue without ESC cancellation support");
  }
}

framework::Task<void> release_escape(std::shared_ptr<framework::App> app, EscapeRelease which) {
  const bool stop = which == EscapeRelease::Stop;
  auto& shortcuts = app->platform().global_shortcuts();
  auto escape = shortcuts.parse("Escape");
  auto recorder = app->try_state<RecorderState>();
  if (!escape) {
    log_debug(kTarget, (stop ? "Failed to parse ESC shortcut for unregistration: " : "Failed to parse ESC shortcut: ") +
                           escape.error_text());
  } else if (recorder) {
    // Whatever grabs there are go, so a second release finds nothing and changes nothing.
    auto ungrab = [&shortcuts, recorder, plain = *escape] {
      // Cleared before the unregistering and whatever its result, so a later recording can try its
      // own grab.
      recorder->escape_held = false;
      for (const auto& variant : escape_variants()) {
        // Variants may have been refused when the grab was made, so only those in place are
        // released, and their results are dropped.
        if (!(variant == plain) && shortcuts.is_registered(variant)) (void)shortcuts.unregister_shortcut(variant);
      }
      // Plain Escape is unregistered without asking first; its result alone decides which record
      // is logged.
      return shortcuts.unregister_shortcut(plain);
    };
    auto released = co_await framework::await_on_main(app->platform().loop(), std::move(ungrab));
    if (released) {
      if (stop) log_info(kTarget, "Unregistered ESC shortcut");
    } else {
      log_debug(kTarget, (stop ? "Failed to unregister ESC shortcut (might not have been registered): "
                               : "Failed to unregister ESC shortcut: ") +
                             released.error_text());
    }
  }
  // Reached even when the parse failed or there is no recorder. Coming after the await, it also
  // forgets a press noted while the release was pending.
  if (auto state = app->try_state<state::AppState>()) {
    state->escape_pressed_once->store(false, std::memory_order_release);
    if (auto timer = state->escape_timer_task->take()) timer->abort();
  }
  if (stop) log_debug(kTarget, "Unregistered ESC key and cleaned up state");
}

}  // namespace wexlor::commands::audio
