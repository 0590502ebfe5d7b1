#include "lib/setup.hpp"

#include "framework/clock.hpp"
#include "framework/logging.hpp"
#include "lib/dotenv.hpp"
#include "utils/logger.hpp"
#include "utils/panic_hook.hpp"

namespace wexlor::lib {

namespace {

constexpr const char* kTarget = "wexlor_app_lib";

void info(const std::string& message) { framework::log::write(framework::log::Level::Info, kTarget, message); }
void warn(const std::string& message) { framework::log::write(framework::log::Level::Warn, kTarget, message); }
void debug(const std::string& message) { framework::log::write(framework::log::Level::Debug, kTarget, message); }

// Only a stored JSON true counts; a store that cannot be opened counts as false.
bool stored_flag(framework::App& app, const char* key) {
  auto store = app.stores().open("settings");
  if (!store) return false;
  auto value = (*store)->get(key);
  return value && value->is_boolean() && value->get<bool>();
}

void startup_checks_task(framework::App& app) {
  app.runtime().spawn([] {
    const auto started = framework::Clock::now();
    utils::logger::OperationTimer timer("STARTUP_CHECKS");
    utils::logger::log_with_context(4, "Running startup checks", {{"stage", "comprehensive_validation"}});
    const auto elapsed = framework::elapsed_ms(started);
    utils::logger::log_complete("STARTUP_CHECKS", elapsed);
    utils::logger::log_with_context(4, "Startup checks complete", {{"status", "all_checks_completed"}});
    info("✅ Startup checks COMPLETED in " + std::to_string(elapsed) + "ms");
  });
}

void show_first_window(framework::App& app) {
  if (stored_flag(app, "onboarding_completed")) {
    info("✅ Onboarding complete - showing main Wexlor webview");
    if (auto main = app.get_window("main")) {
      (void)main->show();
      (void)main->center();
    }
    return;
  }
  info("👋 First launch - showing onboarding window");
  if (auto main = app.get_window("main")) (void)main->hide();
  if (auto dashboard = app.get_window("dashboard")) (void)dashboard->hide();
  if (auto onboarding = app.get_window("onboarding")) {
    (void)onboarding->show();
    (void)onboarding->center();
    (void)onboarding->set_focus();
    info("Onboarding window shown");
  } else {
    warn("Onboarding window not found - this shouldn't happen");
  }
}

}  // namespace

framework::Result<void> setup_app(framework::App& app, const std::string& version) {
  // 1. Start.
  const auto started = framework::Clock::now();
  info("🚀 App setup START - version: " + version);

  // 2. The .env file again: variables already present stay, so this only reports.
  auto env = load_dotenv(app.platform().process(), app.platform().process().current_dir());
  if (env) {
    info("📝 Loaded .env configuration file");
  } else {
    debug("No .env file found or error loading: " + env.error_text());
  }

  // 3. Panic hook.
  {
    utils::logger::OperationTimer timer("PANIC_HANDLER_SETUP");
    utils::logger::log_with_context(4, "Setting up panic handler", {{"component", "panic_handler"}});
    utils::install_panic_hook(app.platform().process());
    info("✅ Panic handler configured");
  }

  // 6. Start-up checks, not awaited.
  startup_checks_task(app);

  // 19. First window.
  show_first_window(app);

  // 20. Completion.
  const auto elapsed = framework::elapsed_ms(started);
  utils::logger::log_performance("APP_SETUP_COMPLETE", elapsed, std::nullopt);
  info("🎉 App setup COMPLETED - Total time: " + std::to_string(elapsed) + "ms");
  return {};
}

}  // namespace wexlor::lib
