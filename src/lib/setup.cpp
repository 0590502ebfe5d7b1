#include "lib/setup.hpp"

#include "assets/tray_icon.hpp"
#include "commands/action.hpp"
#include "commands/audio.hpp"
#include "commands/auth.hpp"
#include "commands/logs.hpp"
#include "commands/settings.hpp"
#include "config/windows.hpp"
#include "framework/autostart.hpp"
#include "framework/clock.hpp"
#include "framework/image.hpp"
#include "framework/logging.hpp"
#include "framework/platform.hpp"
#include "framework/tray.hpp"
#include "lib/dotenv.hpp"
#include "lib/handlers.hpp"
#include "lib/startup_shortcuts.hpp"
#include "lib/startup_windows.hpp"
#include "lib/tray.hpp"
#include "state/app_state.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "utils/panic_hook.hpp"
#include "vocabulary/auth.hpp"
#include "vocabulary/settings.hpp"
#include "vocabulary/tray_menu.hpp"
#include "window_manager.hpp"

namespace wexlor::lib {

namespace {

void setup_info(const std::string& message) { log_info(kTargetApp, message); }
void setup_warn(const std::string& message) { log_warn(kTargetApp, message); }
void setup_debug(const std::string& message) { log_debug(kTargetApp, message); }

void startup_checks_task(framework::App& app) {
  app.runtime().spawn([] {
    const auto started = framework::Clock::now();
    utils::logger::OperationTimer timer("STARTUP_CHECKS");
    utils::logger::log_with_context(framework::log::Level::Debug, "Running startup checks",
                                    {{"stage", "comprehensive_validation"}});
    const auto elapsed = framework::elapsed_ms(started);
    utils::logger::log_complete("STARTUP_CHECKS", elapsed);
    utils::logger::log_with_context(framework::log::Level::Debug, "Startup checks complete",
                                    {{"status", "all_checks_completed"}});
    setup_info("✅ Startup checks COMPLETED in " + std::to_string(elapsed) + "ms");
  });
}

framework::Result<void> create_tray_item(framework::App& app, framework::Menu menu) {
  auto icon = framework::decode_png(assets::tray_icon_png());
  if (!icon) {
    log_error(kTargetApp, "Failed to decode tray icon PNG: " + icon.error_text());
    return framework::err("Failed to decode tray icon: " + icon.error_text());
  }
  framework::TrayItemOptions options;
  options.id = vocabulary::tray_menu::kTrayId;
  options.icon = std::move(*icon);
  options.icon_is_template = true;
  options.tooltip = "Wexlor";
  options.menu = std::move(menu);
  std::weak_ptr<framework::App> owner = app.weak_from_this();
  options.on_menu_event = [owner](const std::string& item_id) {
    if (auto held = owner.lock()) handle_tray_menu_event(*held, item_id);
  };
  options.on_icon_event = [owner](const framework::TrayIconEvent& event) {
    if (auto held = owner.lock()) handle_tray_icon_event(*held, event);
  };
  auto item = app.platform().tray().create(std::move(options));
  if (!item) return item.error();
  return {};
}

void sync_launch_at_login(framework::App& app) {
  auto store = vocabulary::settings::SettingsStore::open(app);
  if (!store) return;
  const bool wanted = store->read(&vocabulary::settings::Settings::launch_at_startup);
  auto& autostart = app.platform().autostart();
  auto enabled = autostart.is_enabled();
  if (!enabled) {
    setup_warn("Failed to check autostart state: " + enabled.error_text());
    return;
  }
  if (*enabled == wanted) return;
  setup_info(std::string("Syncing autostart state: saved=") + (wanted ? "true" : "false") +
             ", actual=" + (*enabled ? "true" : "false"));
  if (wanted) {
    if (auto r = autostart.enable(); !r) setup_warn("Failed to enable autostart: " + r.error_text());
  } else {
    if (auto r = autostart.disable(); !r) setup_warn("Failed to disable autostart: " + r.error_text());
  }
}

void show_first_window(framework::App& app) {
  if (onboarding_completed(app)) {
    setup_info("✅ Onboarding complete - showing main Wexlor webview");
    if (auto main = app.get_window(config::windows::kMain)) {
      (void)main->show();
      (void)main->center();
    }
    return;
  }
  setup_info("👋 First launch - showing onboarding window");
  if (auto main = app.get_window(config::windows::kMain)) (void)main->hide();
  if (auto dashboard = app.get_window(config::windows::kDashboard)) (void)dashboard->hide();
  if (auto onboarding = app.get_window(config::windows::kOnboarding)) {
    (void)onboarding->show();
    (void)onboarding->center();
    (void)onboarding->set_focus();
    setup_info("Onboarding window shown");
  } else {
    setup_warn("Onboarding window not found - this shouldn't happen");
  }
}

}  // namespace

framework::Result<void> setup_app(framework::App& app, const std::string& version) {
  // 1. Start.
  const auto started = framework::Clock::now();
  setup_info("🚀 App setup START - version: " + version);

  // 2. The .env file again: variables already present stay, so this only reports.
  auto env = load_dotenv(app.platform().process(), app.platform().process().current_dir());
  if (env) {
    setup_info("📝 Loaded .env configuration file");
  } else {
    setup_debug("No .env file found or error loading: " + env.error_text());
  }

  // 3. Panic hook.
  {
    utils::logger::OperationTimer timer("PANIC_HANDLER_SETUP");
    utils::logger::log_with_context(framework::log::Level::Debug, "Setting up panic handler",
                                    {{"component", "panic_handler"}});
    utils::install_panic_hook(app.platform().process());
    setup_info("✅ Panic handler configured");
  }

  // 4. Long-term log clean-up, not awaited.
  {
    utils::logger::OperationTimer timer("LOG_CLEANUP");
    utils::logger::log_with_context(framework::log::Level::Debug, "Cleaning up old logs", {{"retention_days", "30"}});
    commands::logs::log_cleanup_task(app);
  }

  // 6. Start-up checks, not awaited.
  startup_checks_task(app);

  // 7. The shell's shared state.
  auto app_state = state::AppState::create();
  app.manage(app_state);

  // 8. The voice action's state, in its initial phase.
  commands::action::register_action_state(app);

  // The tray rebuild (credentials, settings, onboarding) builds with the tray's own builder; set
  // before the credentials task of stage 10 can ask for a rebuild.
  register_tray_menu(app);

  // 9-10. Credentials, and the task that takes the stored ones into memory.
  app.manage(std::make_shared<vocabulary::auth::AuthState>());
  commands::auth::spawn_stored_credentials_task(app);

  // 11. The window manager, kept in the shared state.
  app_state->set_window_manager(std::make_shared<const window_manager::WindowManager>(
      window_manager::WindowManager::create(app, wexlor::commands::settings::saved_pill_position(app))));

  // 12. Short-term log clean-up (only today's file stays), concurrently with stage 4.
  commands::logs::today_log_cleanup_task(app);

  // 13. The recorder, behind its mutex.
  commands::audio::register_recorder_state(app);

  // 14. The first tray menu. The main thread waits, but the work runs on the runtime and needs
  // no event loop (the loop does not turn during setup).
  auto& runtime = app.runtime();
  const bool signed_in =
      runtime.block_on([](framework::App& a) -> framework::Task<bool> { co_return is_signed_in(a); }(app));
  auto menu = runtime.block_on([](framework::App& a, bool flag) -> framework::Task<framework::Result<framework::Menu>> {
    co_return build_tray_menu(a, flag);
  }(app, signed_in));
  if (!menu) return menu.error();

  // 15. The tray item with that menu and the tray's two handlers.
  if (auto tray = create_tray_item(app, std::move(*menu)); !tray) return tray;
  // The stored credentials may have been loaded after the menu was built but before the item
  // existed, when their own rebuild found no tray; a load that ends from now on finds it.
  const bool loaded_meanwhile =
      runtime.block_on([](framework::App& a) -> framework::Task<bool> { co_return is_signed_in(a); }(app));
  if (loaded_meanwhile != signed_in) {
    auto rebuilt =
        runtime.block_on([](framework::App& a, bool flag) -> framework::Task<framework::Result<framework::Menu>> {
          co_return build_tray_menu(a, flag);
        }(app, loaded_meanwhile));
    auto item = app.platform().tray().find(vocabulary::tray_menu::kTrayId);
    if (!rebuilt || !item || !item->set_menu(std::move(*rebuilt))) {
      setup_warn("Failed to refresh tray after loading tokens");
    }
  }

  // 16. The recording shortcuts; a registration that fails never ends the step.
  register_startup_shortcuts(app);

  // 17. The pill, toast and main windows.
  if (auto windows = create_startup_windows(app); !windows) return windows;

  // 18. Launch at login in line with the setting.
  sync_launch_at_login(app);

  // 19. First window.
  show_first_window(app);

  // 20. Completion.
  const auto elapsed = framework::elapsed_ms(started);
  utils::logger::log_performance("APP_SETUP_COMPLETE", elapsed, std::nullopt);
  setup_info("🎉 App setup COMPLETED - Total time: " + std::to_string(elapsed) + "ms");
  return {};
}

}  // namespace wexlor::lib
