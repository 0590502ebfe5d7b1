/*
 * Holds one replaceable menu builder in the app's managed state and uses it to rebuild the tray
 * menu on request. A rebuild copies the builder out, works out the signed-in flag, builds the menu
 * and hands it to the tray item. A missing builder or tray item is logged and passes as success; a
 * failed build or set comes back as an error.
 */
#include "vocabulary/tray_menu.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "framework/platform.hpp"
#include "framework/tray.hpp"
#include "utils/log.hpp"
#include "vocabulary/auth.hpp"

namespace wexlor::vocabulary::tray_menu {

namespace {

using framework::Result;

constexpr char kTarget[] = "wexlor_app_lib::commands::settings";

// Replaceable: a later registration (a test's builder) takes the place of the first.
struct TrayMenuBuilderSlot {
  mutable std::mutex mutex;
  TrayMenuBuilder build;
  TrayMenuBuilder get() const {
    std::lock_guard lock(mutex);
    return build;
  }
};

}  // namespace

void register_tray_menu_builder(framework::App& app, TrayMenuBuilder builder) {
  app.manage(std::make_shared<TrayMenuBuilderSlot>());  // no-op when one exists
  auto slot = app.try_state<TrayMenuBuilderSlot>();
  // The slot may be the one just added or an older one that other threads are reading, so the
  // builder is replaced under its lock.
  std::lock_guard lock(slot->mutex);
  slot->build = std::move(builder);
}

TrayMenuBuilder tray_menu_builder(framework::App& app) {
  auto slot = app.try_state<TrayMenuBuilderSlot>();
  return slot ? slot->get() : TrayMenuBuilder();
}

Result<void> update_tray_menu(framework::App& app) {
  const auto build = tray_menu_builder(app);
  if (!build) {
    log_warn(kTarget, "Tray menu builder not available, skipping menu update");
    return {};
  }
  auto auth_state = app.try_state<auth::AuthState>();
  // Without an auth state the user counts as signed out.
  const bool signed_in = auth_state && auth::is_signed_in(auth_state->get_tokens());
  auto menu = build(app, signed_in);
  if (!menu) return framework::err("Failed to build tray menu: " + menu.error_text());
  auto item = app.platform().tray().find(kTrayId);
  if (!item) {
    log_warn(kTarget, "Tray icon not found");
    return {};
  }
  if (auto set = item->set_menu(std::move(*menu)); !set) {
    return framework::err("Failed to set tray menu: " + set.error_text());
  }
  log_info(kTarget, "Tray menu updated successfully");
  return {};
}

}  // namespace wexlor::vocabulary::tray_menu
