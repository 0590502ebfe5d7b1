#pragma once
// The user's settings record and its three forms: the reply the pages read, the argument they
// send back, and the key-by-key form kept in the "settings" store. One field list in settings.cpp
// ({key, member, type rule, default, how it is stored}) drives every form and the defaults; a new
// field is one member here, one key below and one line of that list. The commands that read and
// change it: commands/settings.hpp.
//
// Thread affinity: plain values and pure functions; the store functions take the store's own lock
// per key, so they may run on any thread.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/store.hpp"

namespace wexlor::vocabulary::settings {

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
// Opens the "settings" store and reads the record from it as read_from_store does; the store's
// error when it cannot be opened.
framework::Result<Settings> load(framework::App& app);

}  // namespace wexlor::vocabulary::settings
