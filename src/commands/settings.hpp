#pragma once
// The user's settings record and its three forms: the reply the pages read, the argument they
// send back, and the key-by-key form kept in the "settings" store. One field list in settings.cpp
// ({key, member, type rule, default, how it is stored}) drives every form and the defaults; a new
// field is one member here, one key below and one line of that list.
//
// Thread affinity: plain values and pure functions; the store functions take the store's own lock
// per key, so they may run on any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "commands/command.hpp"
#include "framework/app.hpp"
#include "framework/menu.hpp"
#include "framework/result.hpp"
#include "framework/store.hpp"
#include "framework/task.hpp"
#include "window_manager.hpp"

namespace wexlor::commands::settings {

// The store and the names of its members; the same names are the keys of the JSON forms.
inline constexpr char kStoreName[] = "settings";
namespace keys {
inline constexpr char kHotkey[] = "hotkey";
inline constexpr char kTheme[] = "theme";
inline constexpr char kTranscriptionCleanupDays[] = "transcription_cleanup_days";
inline constexpr char kPillPosition[] = "pill_position";
inline constexpr char kLaunchAtStartup[] = "launch_at_startup";
inline constexpr char kOnboardingCompleted[] = "onboarding_completed";
inline constexpr char kCheckUpdatesAutomatically[] = "check_updates_automatically";
inline constexpr char kSelectedMicrophone[] = "selected_microphone";
inline constexpr char kRecordingMode[] = "recording_mode";
inline constexpr char kUseDifferentPttKey[] = "use_different_ptt_key";
inline constexpr char kPttHotkey[] = "ptt_hotkey";
inline constexpr char kLanguage[] = "language";  // never stored
}  // namespace keys

inline constexpr char kDefaultHotkey[] = "CommandOrControl+Shift+Space";

std::string default_language();

struct PillPosition {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const PillPosition&) const = default;
};

// Members in the order of the reply object and of the array argument form. A new record holds
// the defaults of the field list.
struct Settings {
  Settings();

  std::string hotkey;
  std::string theme;
  std::optional<std::uint32_t> transcription_cleanup_days;
  std::optional<PillPosition> pill_position;
  bool launch_at_startup;
  bool onboarding_completed;
  bool check_updates_automatically;
  std::optional<std::string> selected_microphone;  // absent: the system's default input
  std::string recording_mode;                      // "push_to_talk"; any other text means toggle
  bool use_different_ptt_key;
  std::optional<std::string> ptt_hotkey;
  std::string language;

  static Settings defaults() { return Settings{}; }
  bool operator==(const Settings&) const = default;
};

// The reply object: all twelve keys in member order, absent values as null.
nlohmann::ordered_json to_reply_json(const Settings& settings);

// Reads the argument form: an object with the required keys, or an array of 11 or 12 values in
// member order. The error text is the reason alone; wrap it with framework::invalid_args_text.
framework::Result<Settings> from_argument_json(const nlohmann::json& value);

// Sets every stored key. Absent `transcription_cleanup_days` and `selected_microphone` are stored
// as null; absent `ptt_hotkey` and `pill_position` are left as they are, so a value stored once
// stays. `language` is never stored. Does not save.
void write_to_store(framework::Store& store, const Settings& settings);

// Builds the record key by key; a missing key or one of the wrong JSON type takes its default.
Settings read_from_store(const framework::Store& store);

// The stored `pill_position` by the same rule as read_from_store: an array of exactly two numbers.
std::optional<PillPosition> read_pill_position(const framework::Store& store);
// The window manager's view of it: read from the settings store each time the pill is built.
window_manager::SavedPillPosition saved_pill_position(framework::App& app);

}  // namespace wexlor::commands::settings

namespace wexlor::commands::args {

// The `settings` argument of save_settings, in the argument form above.
template <>
struct Decoder<settings::Settings> {
  static framework::Result<settings::Settings> decode(const Args& args, std::string_view key);
};

}  // namespace wexlor::commands::args

// ---- the settings commands ------------------------------------------------------------------
//
// get_settings reads the record; save_settings writes a whole record and applies its recording
// mode and push-to-talk shortcut to the running application; set_audio_device changes the
// selected microphone, stopping a running recording first; set_global_shortcut replaces the
// registered recording shortcut and stores the user's text under `hotkey`.
//
// Thread affinity: all run as runtime tasks. No lock of AppState is held while the global-shortcut
// service registers or unregisters: it does that on the main thread while the task waits, and the
// shortcut handler there takes the shortcut locks. set_audio_device holds the recorder's mutex
// from its is_recording test until the stop and its state changes are done (recorder, then
// recording state), and releases it before the store is written.
//
// A failed registration of a new shortcut registers the one held before again, so the user is
// never left without a working shortcut; the command still fails with its text.

namespace wexlor::commands::settings {

inline constexpr char kTarget[] = "wexlor_app_lib::commands::settings";
inline constexpr char kAudioDeviceChangedEvent[] = "audio-device-changed";

framework::Task<framework::Result<Settings>> get_settings(framework::App& app);
framework::Task<framework::Result<void>> save_settings(framework::App& app, Settings settings);
// device_name: none selects the system's default input.
framework::Task<framework::Result<void>> set_audio_device(framework::App& app, std::optional<std::string> device_name);
framework::Task<framework::Result<void>> set_global_shortcut(framework::App& app, std::string shortcut);

// Rebuilds the tray menu from the stored state and the signed-in rule, with the builder the tray
// registers, and sets it on the tray item `main`. Without a builder there is no menu to rebuild: a
// warning is logged and the step passes. No tray item yet (start-up before the item is created):
// "Tray icon not found" is logged, the menu dropped, and the step passes. Any thread.
using TrayMenuBuilder = std::function<framework::Result<framework::Menu>(framework::App&, bool signed_in)>;
void register_tray_menu_builder(framework::App& app, TrayMenuBuilder builder);
framework::Result<void> update_tray_menu(framework::App& app);

// get_settings, save_settings, set_audio_device and set_global_shortcut for the command table.
std::vector<command::Command> commands();

}  // namespace wexlor::commands::settings
