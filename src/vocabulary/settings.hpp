#pragma once
// The user's settings record and its three forms: the reply the pages read, the argument they
// send back, and the key-by-key form kept in the "settings" store. One field list in settings.cpp
// ({key, member, type rule, default, how it is stored}) drives every form and the defaults; a new
// field is one member here and one line of that list, which also names its key. Outside this
// module the store is reached only through SettingsStore, so every key is read and written by its
// field's rule; the test settings_store_access holds src/ to that. The commands that read and
// change the record: commands/settings.hpp.
//
// Thread affinity: plain values and pure functions; the store functions take the store's own lock
// per key, so they may run on any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/store.hpp"
#include "vocabulary/recording_mode.hpp"

namespace wexlor::vocabulary::settings {

// The store; the names of its members, which are also the keys of the JSON forms, are the field
// list's.
inline constexpr char kStoreName[] = "settings";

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
  RecordingModeSetting recording_mode;
  bool use_different_ptt_key;
  std::optional<std::string> ptt_hotkey;
  std::string language;

  static Settings defaults() { return Settings{}; }
  // Its type in the pages' contract module, which declares it from the field list.
  static constexpr std::string_view kTypeScript = "Settings";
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

// A member as the pages' contract module declares it: its key, its TypeScript type and its
// default in the reply form; in member order.
struct FieldDescription {
  std::string_view key;
  std::string_view type;
};
std::vector<FieldDescription> field_descriptions();

// The "settings" store as the field list reads and writes it. The store is shared: every opening
// sees the same values at once.
class SettingsStore {
 public:
  // The store's error when it cannot be opened.
  static framework::Result<SettingsStore> open(framework::App& app);
  // Over a store opened by the caller as the "settings" store (a test's own store service).
  explicit SettingsStore(std::shared_ptr<framework::Store> store) : store_(std::move(store)) {}

  // The record as read_from_store builds it.
  Settings read() const { return read_from_store(*store_); }
  // One member as read() takes it: the stored value when it is of the member's type, else the
  // member's default.
  template <typename T>
  T read(T Settings::*member) const;
  // One member's stored value when it is of the member's type; none when it is missing or of
  // another type, or when the member is never stored.
  template <typename T>
  std::optional<T> find(T Settings::*member) const;

  // Every key as write_to_store sets them. Does not save.
  void write(const Settings& settings) { write_to_store(*store_, settings); }
  // One member's key as write_to_store sets it. Does not save.
  template <typename T>
  void write(T Settings::*member, const T& value);

  // Writes the whole store to its file at once; the store's error when that fails.
  framework::Result<void> save();

 private:
  std::shared_ptr<framework::Store> store_;
};

// Opens the "settings" store and reads the record from it as read_from_store does; the store's
// error when it cannot be opened.
framework::Result<Settings> load(framework::App& app);

}  // namespace wexlor::vocabulary::settings
