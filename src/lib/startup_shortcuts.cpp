/*
 * Loads the hotkey, recording mode and push-to-talk settings into one plain value, then works from
 * that value alone. The mode goes into AppState first, then the recording shortcut is normalized,
 * parsed, stored and registered, and last the push-to-talk shortcut, if the settings ask for one.
 * AppState is optional throughout: without it the shortcuts are still registered, but nothing is
 * stored. Outcomes go to the log, and a failed registration of the recording shortcut is also sent
 * to the dashboard window.
 */
#include "lib/startup_shortcuts.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "commands/key_normalizer.hpp"
#include "config/windows.hpp"
#include "framework/clock.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/panic.hpp"
#include "framework/platform.hpp"
#include "state/app_state.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "vocabulary/settings.hpp"

namespace wexlor::lib {

namespace {

using utils::logger::log_with_context;
using Level = framework::log::Level;

void hotkey_info(std::string_view message) { log_info(kTargetApp, message); }
void hotkey_warn(std::string_view message) { log_warn(kTargetApp, message); }
void hotkey_error(std::string_view message) { log_error(kTargetApp, message); }

// The event toward the dashboard, which hands it to every page; only when that window exists.
void announce_failure(framework::App& app, const std::string& error_text, const std::string& hotkey,
                      const std::string& suggestion) {
  if (!app.get_window(config::windows::kDashboard)) return;
  (void)app.emit_via(
      config::windows::kDashboard, vocabulary::events::kHotkeyRegistrationFailed,
      vocabulary::events::payload(vocabulary::events::kHotkeyRegistrationFailed, {error_text, hotkey, suggestion}));
}

// What read_settings hands over. The initial values are the fallbacks, so a field that could not
// be read still holds something usable: the default hotkey, Toggle, and no separate push-to-talk
// key.
struct StoredShortcuts {
  std::string hotkey{vocabulary::settings::kDefaultHotkey};
  state::RecordingMode mode = state::RecordingMode::Toggle;
  bool use_different_ptt_key = false;
  std::optional<std::string> ptt_hotkey;
};

// Cannot fail: each part that cannot be read keeps its value from StoredShortcuts. The hotkey and
// the recording mode settings are read through two separate openings of the store, each with its
// own fallback.
StoredShortcuts read_settings(framework::App& app) {
  using vocabulary::settings::Settings;
  using vocabulary::settings::SettingsStore;
  StoredShortcuts stored;
  auto store = SettingsStore::open(app);
  if (!store) {
    utils::logger::log_failed("SETTINGS_LOAD", store.error(), "Failed to load settings store: ");
    log_with_context(Level::Debug, "Settings load failed",
                     {{"component", "settings"}, {"fallback", std::string(vocabulary::settings::kDefaultHotkey)}});
  } else if (auto hotkey = store->find(&Settings::hotkey)) {
    stored.hotkey = std::move(*hotkey);
  } else {
    // The store opened but holds no hotkey, so the default already in `stored` stays. This is a
    // normal case and is logged as information, not as a failure.
    hotkey_info("🎹 No hotkey configured, using default");
  }
  hotkey_info("🎯 Loading hotkey: " + stored.hotkey);

  auto again = SettingsStore::open(app);
  if (!again) {
    hotkey_info("Using default recording mode settings");
    // Returns what the first opening gave: a hotkey found there is kept even though the mode
    // settings fall back.
    return stored;
  }
  stored.mode = again->read(&Settings::recording_mode).mode();
  stored.use_different_ptt_key = again->read(&Settings::use_different_ptt_key);
  stored.ptt_hotkey = again->read(&Settings::ptt_hotkey);
  return stored;
}

}  // namespace

void register_startup_shortcuts(framework::App& app) {
  utils::logger::OperationTimer setup("HOTKEY_SETUP");  // its start line only
  log_with_context(Level::Debug, "Setting up hotkey", {{"default", std::string(vocabulary::settings::kDefaultHotkey)}});
  auto state = app.try_state<state::AppState>();
  auto& shortcuts = app.platform().global_shortcuts();

  const StoredShortcuts stored = read_settings(app);
  if (state) state->recording_mode->set(stored.mode);
  hotkey_info("Recording mode set to: " + std::string(state::log_name(stored.mode)));

  // Parsing takes the normalized text, while most messages below show the hotkey as it was stored,
  // the form the user knows.
  const std::string normalized = commands::key_normalizer::normalize_shortcut_keys(stored.hotkey);
  auto parsed = shortcuts.parse(normalized);
  if (!parsed) {
    hotkey_warn("Invalid hotkey format '" + normalized + "', using default");
    // Replaces the failed result, so the check below covers both attempts. If the default does not
    // parse either, the recording shortcut is skipped and control goes on to the push-to-talk
    // part.
    parsed = shortcuts.parse(vocabulary::settings::kDefaultHotkey);
  }
  if (parsed) {
    // Stored before registering, so the handler knows the shortcut as soon as it fires.
    if (state) state->recording_shortcut->set(*parsed);
    const auto started = framework::Clock::now();
    // Together these two hold three outcomes: `registered` filled and ok, `registered` filled with
    // an error, or `registered` empty because an exception left the call. In the last case one of
    // the catch blocks has filled `panic_message`, which is why the final branch may dereference
    // it without a check.
    std::optional<framework::Result<void>> registered;
    std::optional<std::string> panic_message;
    try {
      registered = framework::run_reporting_panics([&] { return shortcuts.register_shortcut(*parsed); });
    } catch (const std::exception& e) {
      panic_message = e.what();
    } catch (...) {
      panic_message = "Unknown panic during hotkey registration";
    }
    if (registered && registered->ok()) {
      utils::logger::log_complete("HOTKEY_REGISTRATION", static_cast<std::uint64_t>(framework::elapsed_ms(started)));
      log_with_context(Level::Debug, "Hotkey registered", {{"hotkey", stored.hotkey}, {"normalized", normalized}});
      hotkey_info("✅ Successfully registered global hotkey: " + stored.hotkey);
    } else if (registered) {
      // The service refused the shortcut. The same reason goes to the log and to the dashboard,
      // and the function carries on.
      const std::string reason = registered->error_text();
      utils::logger::log_failed("HOTKEY_REGISTRATION", reason);
      log_with_context(Level::Debug, "Hotkey registration failed",
                       {{"hotkey", stored.hotkey},
                        {"normalized", normalized},
                        {"suggestion", "Try different hotkey or close conflicting apps"}});
      hotkey_error("❌ Failed to register global hotkey '" + stored.hotkey + "': " + reason);
      hotkey_warn(
          "⚠️  The app will continue without global hotkey support. Another application may be using this "
          "shortcut.");
      announce_failure(app, reason, stored.hotkey,
                       "Please choose a different hotkey in settings or close conflicting applications");
    } else {
      hotkey_error("💥 PANIC during hotkey registration: " + *panic_message);
      hotkey_warn("⚠️  Continuing without global hotkey due to panic");
      announce_failure(app, "Critical error: " + *panic_message, stored.hotkey,
                       "The hotkey system encountered an error. Please restart the app or try a different hotkey.");
    }
  }

  // A second shortcut needs all three: push-to-talk mode, the separate key switched on, and a key
  // stored. In Toggle mode, for example, a stored push-to-talk key is left unregistered.
  if (stored.mode != state::RecordingMode::PushToTalk || !stored.use_different_ptt_key || !stored.ptt_hotkey) return;
  const std::string& ptt_text = *stored.ptt_hotkey;
  hotkey_info("🎤 Registering separate PTT hotkey: " + ptt_text);
  auto ptt = shortcuts.parse(commands::key_normalizer::normalize_shortcut_keys(ptt_text));
  if (!ptt) {
    hotkey_warn("Invalid PTT hotkey format: " + ptt_text);
    // Leaves before AppState is touched, so a key that does not parse is not stored as the
    // push-to-talk shortcut.
    return;
  }
  if (state) state->ptt_shortcut->set(*ptt);
  if (auto registered = shortcuts.register_shortcut(*ptt); registered) {
    hotkey_info("✅ Successfully registered PTT hotkey: " + ptt_text);
  } else {
    hotkey_error("❌ Failed to register PTT hotkey '" + ptt_text + "': " + registered.error_text());
    hotkey_warn("⚠️  PTT will use primary hotkey instead");
    // Takes back the value set just before the attempt. Otherwise AppState would go on naming a
    // push-to-talk shortcut that the service never accepted.
    if (state) state->ptt_shortcut->set(std::nullopt);
  }
}

}  // namespace wexlor::lib
