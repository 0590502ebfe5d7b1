/*
 * Saves whether the first-run wizard is done and moves the windows to match. Finishing runs in a
 * fixed order: the flag is stored, a close is posted to the wizard, then the tray menu, the main
 * window and a delayed welcome notification follow. Reopening clears the flag, then raises the
 * existing wizard or creates one. No state is kept here between calls: the flag lives in the
 * settings store, and windows are looked up afresh each time.
 */
#include "commands/onboarding.hpp"

#include <string>
#include <utility>

#include "commands/notification.hpp"
#include "config/windows.hpp"
#include "framework/main_thread.hpp"
#include "framework/platform.hpp"
#include "framework/tray.hpp"
#include "utils/log.hpp"
#include "vocabulary/auth.hpp"
#include "vocabulary/settings.hpp"
#include "vocabulary/tray_menu.hpp"

namespace wexlor::commands::onboarding {

namespace {

void onboarding_info(const std::string& message) { log_info(kTarget, message); }
void onboarding_warn(const std::string& message) { log_warn(kTarget, message); }

// Looks the window up on the main loop and suspends until the answer is back, so capturing `app`
// by reference holds for the whole lookup. Only the pointer `label` is copied, so the text must
// outlive the wait. An empty pointer means there is no such window, and callers test for it.
framework::Task<std::shared_ptr<framework::Window>> find_window(framework::App& app, const char* label) {
  auto find = [&app, label] { return app.get_window(label); };
  co_return co_await framework::await_on_main(app.platform().loop(), std::move(find));
}

// Show, centre and focus, posted in that order; a failure of any is of no consequence.
void bring_forward(framework::App& app, const std::shared_ptr<framework::Window>& window) {
  // The closure copies the shared pointer, which keeps the window object alive until the main
  // thread gets to it.
  app.dispatch([window] {
    (void)window->show();
    (void)window->center();
    (void)window->set_focus();
  });
}

// Opening and saving can each fail, and each gets its own prefix. The two callers treat the result
// differently: complete_onboarding stops on an error, show_onboarding_window discards it.
framework::Result<void> store_completed(framework::App& app, bool completed) {
  using vocabulary::settings::Settings;
  auto store = vocabulary::settings::SettingsStore::open(app);
  if (!store) return framework::err("Failed to open settings store: " + store.error_text());
  store->write(&Settings::onboarding_completed, completed);
  if (auto saved = store->save(); !saved) return framework::err("Failed to save settings: " + saved.error_text());
  return {};
}

}  // namespace

framework::Task<framework::Result<void>> complete_onboarding(framework::App& app) {
  onboarding_info("[ONBOARDING] Completing onboarding...");
  // Saving comes first so that a failure leaves the wizard open and the tray and main window
  // untouched.
  if (auto stored = store_completed(app, true); !stored) co_return stored;
  onboarding_info("[ONBOARDING] Settings saved, onboarding_completed = true");

  if (auto wizard = co_await find_window(app, config::windows::kOnboarding)) {
    // A close request: the window-event handler lets it through for this window, so the wizard
    // is destroyed, not hidden.
    app.dispatch([wizard] { (void)wizard->close(); });
    onboarding_info("[ONBOARDING] Onboarding window closed");
  }

  // An error here is passed on as it is, but nothing is rolled back: the flag stays true and the
  // wizard's close has already been posted.
  if (auto initialized = co_await initialize_full_app(app); !initialized) co_return initialized;
  onboarding_info("[ONBOARDING] Full app initialized, onboarding complete!");
  co_return framework::Result<void>();
}

framework::Task<framework::Result<void>> initialize_full_app(framework::App& app) {
  onboarding_info("[ONBOARDING] Initializing full app...");
  // Without a registered AuthState the test short-circuits and the menu is built for the
  // signed-out state.
  auto auth = app.try_state<vocabulary::auth::AuthState>();
  const bool signed_in = auth && vocabulary::auth::is_signed_in(auth->get_tokens());
  onboarding_info(std::string("[ONBOARDING] MCP credentials available: ") + (signed_in ? "true" : "false"));

  // `tray` and `builder` are declared in the conditions, so both are still in scope in the last
  // branch. A missing tray or builder only costs the menu update, and the main window is still
  // shown.
  if (auto tray = app.platform().tray().find(vocabulary::tray_menu::kTrayId); !tray) {
    onboarding_warn("[ONBOARDING] Tray not found, skipping menu update");
  } else if (auto builder = vocabulary::tray_menu::tray_menu_builder(app); !builder) {
    onboarding_warn("[ONBOARDING] Tray menu builder not available, skipping menu update");
  } else {
    auto menu = builder(app, signed_in);
    // Unlike a missing tray, a menu that fails to build or to be set ends the function, before the
    // main window is raised and the welcome notification is spawned.
    if (!menu) co_return framework::err("Failed to build tray menu: " + menu.error_text());
    if (auto set = tray->set_menu(std::move(*menu)); !set) {
      co_return framework::err("Failed to set tray menu: " + set.error_text());
    }
    onboarding_info("[ONBOARDING] Tray menu updated");
  }

  if (auto main = co_await find_window(app, config::windows::kMain); !main) {
    onboarding_warn("[ONBOARDING] Main window not found");
  } else {
    bring_forward(app, main);
    onboarding_info("[ONBOARDING] Main window shown");
  }

  // Spawned rather than awaited, since awaiting would hold back the answer by kWelcomeDelay.
  app.runtime().spawn(send_welcome_notification(app.shared_from_this()));
  co_return framework::ok();
}

// Takes the handle by value so that the coroutine frame owns it across the sleep. It calls
// show_notification directly, not the page's command, so this message does not use up the page's
// limit. A failure ends in the log because no caller waits for it.
framework::Task<void> send_welcome_notification(std::shared_ptr<framework::App> app) {
  co_await app->runtime().sleep(kWelcomeDelay);
  // Named first: the call's temporary texts must not be operands of co_await (runtime.hpp).
  auto showing = notification::show_notification(*app, kWelcomeTitle, kWelcomeBody);
  auto shown = co_await std::move(showing);
  if (shown) {
    onboarding_info("[ONBOARDING] Welcome notification sent");
  } else {
    onboarding_warn("[ONBOARDING] Failed to send welcome notification: " + shown.error_text());
  }
}

framework::Task<framework::Result<void>> show_onboarding_window(framework::App& app) {
  onboarding_info("[ONBOARDING] Showing onboarding window for reset...");
  // Best effort: the wizard is shown even when the record cannot be written.
  (void)store_completed(app, false);

  // A wizard that is still open is reused, so a repeated call does not create a second one.
  if (auto wizard = co_await find_window(app, config::windows::kOnboarding)) {
    bring_forward(app, wizard);
    onboarding_info("[ONBOARDING] Onboarding window shown");
    co_return framework::Result<void>();
  }

  auto create = [&app] { return app.create_window(config::windows::reopened_onboarding_window()); };
  auto created = co_await framework::await_on_main(app.platform().loop(), std::move(create));
  if (!created) co_return framework::err("Failed to create onboarding window: " + created.error_text());
  // The shared pointer is copied out of the result so that the posted closure can hold the window
  // by itself after this coroutine has ended.
  auto window = *created;
  app.dispatch([window] { (void)window->set_focus(); });
  onboarding_info("[ONBOARDING] Onboarding window created and shown");
  co_return framework::Result<void>();
}

std::vector<framework::command::Command> commands() {
  return {
      framework::command::make("complete_onboarding", complete_onboarding),
      framework::command::make("show_onboarding_window", show_onboarding_window),
  };
}

}  // namespace wexlor::commands::onboarding
