/*
 * Reads, writes and applies the settings record. Saving goes through save_settings: it writes the
 * store first, and only after a successful save moves the recording mode and the push-to-talk
 * shortcut into AppState. set_audio_device reuses that path for its one changed field, while
 * set_global_shortcut registers with the system first and writes its single key last. Both
 * shortcut paths share one pattern: release the held shortcut, register the new one, and on
 * refusal hand over to restore_held, which relies on the slot still naming the old one.
 */
#include "commands/settings.hpp"

#include <cctype>
#include <mutex>
#include <string_view>

#include "commands/audio.hpp"
#include "commands/key_normalizer.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/platform.hpp"
#include "framework/tray.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "utils/format.hpp"
#include "utils/log.hpp"
#include "vocabulary/auth.hpp"
#include "vocabulary/tray_menu.hpp"

namespace wexlor::commands::settings {

using vocabulary::settings::Settings;
using vocabulary::settings::SettingsStore;
using vocabulary::settings::to_reply_json;

// The returned callable keeps a reference to app, so it must not outlive it. A store that cannot
// be opened and a position never saved both give none, so the caller cannot tell them apart.
window_manager::SavedPillPosition saved_pill_position(framework::App& app) {
  return [&app]() -> std::optional<framework::LogicalPosition> {
    auto store = SettingsStore::open(app);
    if (!store) return std::nullopt;
    const auto saved = store->read(&Settings::pill_position);
    if (!saved) return std::nullopt;
    return framework::LogicalPosition{saved->x, saved->y};
  };
}

}  // namespace wexlor::commands::settings

namespace framework::args {

// A missing key and a malformed record are both reported under the argument's key, the first with
// the reason for the command's missing key, the second with the record parser's own text.
framework::Result<wexlor::vocabulary::settings::Settings> Decoder<wexlor::vocabulary::settings::Settings>::decode(
    const Args& args, std::string_view key) {
  const auto* value = args.find(key);
  if (value == nullptr) return args.error(key, framework::missing_key_reason(args.command(), key));
  auto record = wexlor::vocabulary::settings::from_argument_json(*value);
  if (!record) return args.error(key, record.error_text());
  return record;
}

}  // namespace framework::args

// ---- the settings commands ------------------------------------------------------------------

namespace wexlor::commands::settings {

namespace {

using framework::Result;
using framework::Shortcut;

// The task is suspended until the main thread has answered, so AppState can change across this
// call; callers work on copies taken from the slots.
framework::Task<Result<void>> register_shortcut(framework::App& app, const Shortcut& shortcut) {
  co_return co_await framework::register_on_main(app.platform().loop(), app.platform().global_shortcuts(), shortcut);
}

framework::Task<Result<void>> unregister_shortcut(framework::App& app, const Shortcut& shortcut) {
  co_return co_await framework::unregister_on_main(app.platform().loop(), app.platform().global_shortcuts(), shortcut);
}

// After a refused registration of a new shortcut the held one, released just before, is taken
// again; if even that fails, the slot is cleared so it never names an unregistered shortcut.
framework::Task<void> restore_held(framework::App& app, const std::optional<Shortcut>& held,
                                   state::Locked<std::optional<Shortcut>>& slot, std::string_view what) {
  // With nothing held before, the slot is already empty and there is nothing to take back.
  if (!held) co_return;
  auto again = co_await register_shortcut(app, *held);
  // The slot needs no write here: callers leave it naming the held shortcut until a new one is
  // registered.
  if (again) {
    log_info(kTarget, "Restored previous " + std::string(what) + ": " + held->to_string());
  } else {
    log_error(kTarget,
              "Failed to restore previous " + std::string(what) + " " + held->to_string() + ": " + again.error_text());
    slot.set(std::nullopt);
  }
}

// Brings the registered push-to-talk shortcut in line with the saved settings. Toggle mode, or no
// separate key, releases it; otherwise the stored key text is normalized, parsed and swapped in.
// Failures are logged or dropped, never returned, so they cannot fail the save that led here.
framework::Task<void> apply_ptt_shortcut(framework::App& app, const Settings& settings, state::RecordingMode mode,
                                         state::AppState& state) {
  if (mode == state::RecordingMode::Toggle || !settings.use_different_ptt_key) {
    // take() empties the slot at once, so it names nothing even if the release that follows fails.
    auto held = state.ptt_shortcut->take();
    if (held) (void)co_await unregister_shortcut(app, *held);
    co_return;
  }
  // A missing key or one that does not parse leaves the current shortcut registered. Both tests
  // come before the release, so a bad text cannot cost the user a working shortcut.
  if (!settings.ptt_hotkey) co_return;
  auto parsed = app.platform().global_shortcuts().parse(key_normalizer::normalize_shortcut_keys(*settings.ptt_hotkey));
  if (!parsed) co_return;
  auto held = state.ptt_shortcut->get();
  // This runs on each save, so the new shortcut can equal the held one; releasing first avoids
  // registering the same shortcut twice.
  if (held) (void)co_await unregister_shortcut(app, *held);
  auto registered = co_await register_shortcut(app, *parsed);
  if (registered) {
    state.ptt_shortcut->set(*parsed);
    log_info(kTarget, "PTT shortcut updated to: " + *settings.ptt_hotkey);
    co_return;
  }
  log_error(kTarget, "Failed to register PTT shortcut: " + registered.error_text());
  co_await restore_held(app, held, *state.ptt_shortcut, "PTT shortcut");
}

// The cast to unsigned char is needed: std::tolower is undefined for negative values, which bytes
// above 127 have where char is signed.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The answer of get_settings: the record in its reply form.
struct SettingsReply {
  Settings settings;
  static constexpr std::string_view kTypeScript = Settings::kTypeScript;
  framework::JsonValue to_json() const { return framework::JsonValue(to_reply_json(settings)); }
};

framework::Task<Result<SettingsReply>> get_settings_command(framework::App& app) {
  auto settings = co_await get_settings(app);
  if (!settings) co_return settings.error();
  co_return SettingsReply{std::move(*settings)};
}

}  // namespace

framework::Task<Result<Settings>> get_settings(framework::App& app) { co_return vocabulary::settings::load(app); }

framework::Task<Result<void>> save_settings(framework::App& app, Settings settings) {
  auto store = SettingsStore::open(app);
  if (!store) co_return store.error();
  // Read before the write below replaces it; the tray test at the end compares against this value.
  const auto previous_mode = store->read(&Settings::recording_mode);
  store->write(settings);
  if (auto saved = store->save(); !saved) co_return saved.error();

  // Without AppState the record is still saved, and the cache and tray steps still run; only the
  // live mode and shortcut are skipped.
  auto state = app.try_state<state::AppState>();
  if (state) {
    const auto mode = settings.recording_mode.mode();
    state->recording_mode->set(mode);
    log_info(kTarget, "Recording mode updated to: " + std::string(state::log_name(mode)));
    co_await apply_ptt_shortcut(app, settings, mode, *state);
  }
  co_await audio::invalidate_recording_config_cache(app);
  // A tray failure is only logged, as the settings are already stored and applied by now.
  if (previous_mode != settings.recording_mode) {
    if (auto tray = vocabulary::tray_menu::update_tray_menu(app); !tray) {
      log_warn(kTarget, "Failed to update tray menu after mode change: " + tray.error_text());
    }
  }
  co_return Result<void>();
}

framework::Task<Result<void>> set_audio_device(framework::App& app, std::optional<std::string> device_name) {
  log_info(kTarget, "Setting audio device to: " + utils::debug_form(device_name));
  auto settings = co_await get_settings(app);
  // Loaded before the recording is stopped, so a failed load returns with a running recording
  // untouched.
  if (!settings) co_return settings.error();
  {
    auto owner = app.shared_from_this();
    co_await audio::end_recording_for_device_change(owner);
  }
  settings->selected_microphone = device_name;
  if (auto saved = co_await save_settings(app, *settings); !saved) co_return saved;
  // save_settings refreshes the tray only on a mode change, and the mode here is the one just
  // loaded, so the new device needs its own refresh. Its failure fails the command, although the
  // device is already saved.
  if (auto tray = vocabulary::tray_menu::update_tray_menu(app); !tray) co_return tray;
  if (auto sent = app.emit(vocabulary::events::kAudioDeviceChanged, framework::JsonValue(nullptr)); !sent) {
    log_warn(kTarget, "Failed to emit audio-device-changed event: " + sent.error_text());
  }
  log_info(kTarget, "Audio device successfully set to: " + utils::debug_form(device_name));
  co_return Result<void>();
}

framework::Task<Result<void>> set_global_shortcut(framework::App& app, std::string shortcut) {
  log_info(kTarget, "Updating global shortcut to: " + shortcut);
  // The limit counts bytes: 100 pass, 101 are refused.
  if (shortcut.empty() || shortcut.size() > 100) {
    log_error(kTarget, "Invalid shortcut format: empty or too long");
    co_return framework::err("Invalid shortcut format");
  }
  if (auto valid = key_normalizer::validate_key_combination(shortcut); !valid) {
    log_error(kTarget, "Invalid key combination '" + shortcut + "': " + valid.error_text());
    co_return framework::err("Invalid key combination: " + valid.error_text());
  }
  const std::string normalized = key_normalizer::normalize_shortcut_keys(shortcut);
  log_debug(kTarget, "Normalized shortcut: " + shortcut + " -> " + normalized);
  // Parsed before anything is released, so a text the service cannot read leaves the current
  // shortcut in place.
  auto parsed = app.platform().global_shortcuts().parse(normalized);
  if (!parsed) {
    log_error(kTarget, "Failed to parse normalized shortcut '" + normalized + "': " + parsed.error_text());
    co_return framework::err("Invalid shortcut format");
  }

  auto state = app.try_state<state::AppState>();
  if (!state) co_return framework::err("Application state is not available");
  const auto change_lock = state->shortcut_change;
  // Held until the command returns, so a second change waits and cannot read the slot between this
  // one's release and its update.
  auto changing = co_await change_lock->write();
  log_debug(kTarget, "Unregistering current recording shortcut if exists");
  const auto held = state->recording_shortcut->get();
  if (held) {
    log_debug(kTarget, "Unregistering old shortcut: " + held->to_string());
    if (auto released = co_await unregister_shortcut(app, *held); !released) {
      log_warn(kTarget, "Failed to unregister old shortcut: " + released.error_text() + ". Continuing anyway.");
    }
  }
  log_debug(kTarget, "Registering new shortcut: " + normalized);
  if (auto registered = co_await register_shortcut(app, *parsed); !registered) {
    const std::string& e = registered.error_text();
    log_error(kTarget, "Failed to register hotkey '" + normalized + "': " + e);
    co_await restore_held(app, held, *state->recording_shortcut, "shortcut");
    const std::string lowered = lower(e);
    // Sorts the service's error by its wording, in lower case so "Already Registered" matches too.
    // The in-use test comes first: a text holding both "invalid" and "conflict" is reported as in
    // use.
    const auto has = [&lowered](const char* part) { return lowered.find(part) != std::string::npos; };
    if (has("already registered") || has("conflict") || has("in use")) {
      co_return framework::err(
          "Hotkey is already in use by another application. Please choose a different combination.");
    }
    if (has("parse") || has("invalid")) {
      co_return framework::err("Invalid hotkey combination. Please use a valid key combination.");
    }
    co_return framework::err("Failed to register hotkey: " + e);
  }
  log_info(kTarget, "Successfully registered hotkey: " + normalized);
  // Set only after the registration succeeded; until here the slot names the old shortcut, which
  // restore_held needs.
  state->recording_shortcut->set(*parsed);
  log_debug(kTarget, "Updated recording shortcut state");

  auto store = SettingsStore::open(app);
  if (!store) {
    log_error(kTarget, "Failed to get settings store: " + store.error_text());
    co_return framework::err("Failed to access settings store");
  }
  // The text is stored as typed, not normalized, so a reader must normalize it before parsing, as
  // apply_ptt_shortcut does with its own key.
  store->write(&Settings::hotkey, shortcut);
  // A failed save does not fail the command: the new shortcut is registered and in the slot, but
  // the store on disk may still hold the old text.
  if (auto saved = store->save(); !saved) {
    log_error(kTarget, "Failed to save settings: " + saved.error_text());
    log_warn(kTarget, "Shortcut registered but settings save failed");
  }
  log_info(kTarget, "Successfully updated global shortcut to: " + shortcut);
  co_return Result<void>();
}

namespace {

// Passes a refresh failure on to the page, where save_settings only logs it.
framework::Task<Result<void>> update_tray_menu_command(framework::App& app) {
  co_return vocabulary::tray_menu::update_tray_menu(app);
}

}  // namespace

// The key lists leave out the app parameter: set_audio_device takes two parameters but names only
// deviceName.
std::vector<framework::command::Command> commands() {
  return {
      framework::command::make("get_settings", get_settings_command),
      framework::command::make("save_settings", save_settings, {"settings"}),
      framework::command::make("set_audio_device", set_audio_device, {"deviceName"}),
      framework::command::make("set_global_shortcut", set_global_shortcut, {"shortcut"}),
      framework::command::make("update_tray_menu", update_tray_menu_command),
  };
}

}  // namespace wexlor::commands::settings
