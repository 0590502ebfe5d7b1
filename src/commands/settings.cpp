#include "commands/settings.hpp"

#include <array>
#include <cctype>
#include <limits>
#include <mutex>
#include <string_view>
#include <tuple>

#include "commands/audio.hpp"
#include "commands/auth.hpp"
#include "commands/key_normalizer.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/platform.hpp"
#include "framework/tray.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "utils/format.hpp"
#include "utils/log.hpp"

namespace wexlor::commands::settings {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Thrown only inside this file and turned into the Result's error by from_argument_json.
struct Rejected {
  std::string reason;
};

[[noreturn]] void reject_type(const json& found, std::string_view expected) {
  throw Rejected{args::invalid_type_reason(found, expected)};
}

bool is_absent(const json* value) { return value == nullptr || value->is_null(); }

// ---- type rules ----
// Each rule reads one member from the argument form (`value` is null when the key is missing;
// wrong values throw Rejected), writes it as JSON (the reply and the stored form alike; an absent
// optional is null) and takes it from a stored value (none: the stored value is not of its type).

// A required text.
struct Text {
  using Type = std::string;
  static Type from_argument(const json* value, std::string_view key) {
    if (value == nullptr) throw Rejected{"missing field `" + std::string(key) + "`"};
    if (!value->is_string()) reject_type(*value, "a string");
    return value->get<std::string>();
  }
  static ordered_json to_json(const Type& v) { return v; }
  static std::optional<Type> from_stored(const json& v) {
    return v.is_string() ? std::optional<Type>(v.get<std::string>()) : std::nullopt;
  }
};

// A text that may be left out and then takes its default; a present one must be a text.
struct TextWithDefault : Text {
  static Type from_argument(const json* value, std::string_view key) {
    if (value == nullptr) return default_language();
    return Text::from_argument(value, key);
  }
};

// A required boolean.
struct Flag {
  using Type = bool;
  static Type from_argument(const json* value, std::string_view key) {
    if (value == nullptr) throw Rejected{"missing field `" + std::string(key) + "`"};
    if (!value->is_boolean()) reject_type(*value, "a boolean");
    return value->get<bool>();
  }
  static ordered_json to_json(const Type& v) { return v; }
  static std::optional<Type> from_stored(const json& v) {
    return v.is_boolean() ? std::optional<Type>(v.get<bool>()) : std::nullopt;
  }
};

// An optional text; missing and null are both absent.
struct OptionalText {
  using Type = std::optional<std::string>;
  static Type from_argument(const json* value, std::string_view key) {
    if (is_absent(value)) return std::nullopt;
    return Text::from_argument(value, key);
  }
  static ordered_json to_json(const Type& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
  static std::optional<Type> from_stored(const json& v) {
    return v.is_string() ? std::optional<Type>(v.get<std::string>()) : std::nullopt;
  }
};

// An optional count of days: a whole number written without fraction or exponent that fits 32
// bits.
struct Days {
  using Type = std::optional<std::uint32_t>;
  static constexpr std::string_view kExpected = "a whole number from 0 to 4294967295";
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();

  static Type from_argument(const json* value, std::string_view) {
    if (is_absent(value)) return std::nullopt;
    // The parser keeps "1.0" and "1e2" as floating point, so the integer types alone tell a number
    // written as a plain whole number.
    std::uint64_t days = 0;
    if (value->is_number_unsigned()) {
      days = value->get<std::uint64_t>();
    } else if (value->is_number_integer()) {
      const auto signed_days = value->get<std::int64_t>();
      if (signed_days < 0) out_of_range(*value);
      days = static_cast<std::uint64_t>(signed_days);
    } else {
      reject_type(*value, kExpected);
    }
    if (days > kMax) out_of_range(*value);
    return static_cast<std::uint32_t>(days);
  }
  static ordered_json to_json(const Type& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
  static std::optional<Type> from_stored(const json& v) {
    // Only the low 32 bits of a larger stored number are kept.
    if (v.is_number_unsigned()) return Type(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      return Type(static_cast<std::uint32_t>(v.get<std::int64_t>()));
    }
    return std::nullopt;
  }

 private:
  [[noreturn]] static void out_of_range(const json& value) {
    throw Rejected{"invalid value: " + args::describe_value(value) + ", expected " + std::string(kExpected)};
  }
};

// An optional position: an array of exactly two numbers (integers taken as floats).
struct Position {
  using Type = std::optional<PillPosition>;
  static constexpr std::string_view kExpected = "a pair of numbers [x, y]";

  static Type from_argument(const json* value, std::string_view) {
    if (is_absent(value)) return std::nullopt;
    if (!value->is_array()) reject_type(*value, kExpected);
    if (value->size() != 2) {
      throw Rejected{"invalid length " + std::to_string(value->size()) + ", expected " + std::string(kExpected)};
    }
    for (const auto& coordinate : *value) {
      if (!coordinate.is_number()) reject_type(coordinate, "a number");
    }
    return PillPosition{(*value)[0].get<double>(), (*value)[1].get<double>()};
  }
  static ordered_json to_json(const Type& v) { return v ? ordered_json::array({v->x, v->y}) : ordered_json(nullptr); }
  static std::optional<Type> from_stored(const json& v) {
    if (v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number()) {
      return Type(PillPosition{v[0].get<double>(), v[1].get<double>()});
    }
    return std::nullopt;
  }
};

// ---- the field list ----

enum class Stored {
  Always,           // every save writes it
  NullWhenAbsent,   // every save writes it, null when absent
  OnlyWhenPresent,  // written only when present, so a value stored once stays
  Never,            // not kept in the store; a read gives the default
};

template <typename Rule>
struct Field {
  std::string_view key;
  typename Rule::Type Settings::*member;
  typename Rule::Type fallback;
  Stored stored = Stored::Always;
  using RuleType = Rule;
};

template <typename Rule>
Field<Rule> field(std::string_view key, typename Rule::Type Settings::*member, typename Rule::Type fallback,
                  Stored stored) {
  return {key, member, std::move(fallback), stored};
}

// Member order: the order of the reply object and of the array argument form.
const auto& fields() {
  static const auto kFields = std::make_tuple(
      field<Text>(keys::kHotkey, &Settings::hotkey, kDefaultHotkey, Stored::Always),
      field<Text>(keys::kTheme, &Settings::theme, "system", Stored::Always),
      field<Days>(keys::kTranscriptionCleanupDays, &Settings::transcription_cleanup_days, std::nullopt,
                  Stored::NullWhenAbsent),
      field<Position>(keys::kPillPosition, &Settings::pill_position, std::nullopt, Stored::OnlyWhenPresent),
      field<Flag>(keys::kLaunchAtStartup, &Settings::launch_at_startup, false, Stored::Always),
      field<Flag>(keys::kOnboardingCompleted, &Settings::onboarding_completed, false, Stored::Always),
      field<Flag>(keys::kCheckUpdatesAutomatically, &Settings::check_updates_automatically, true, Stored::Always),
      field<OptionalText>(keys::kSelectedMicrophone, &Settings::selected_microphone, std::nullopt,
                          Stored::NullWhenAbsent),
      field<Text>(keys::kRecordingMode, &Settings::recording_mode, "toggle", Stored::Always),
      field<Flag>(keys::kUseDifferentPttKey, &Settings::use_different_ptt_key, false, Stored::Always),
      field<OptionalText>(keys::kPttHotkey, &Settings::ptt_hotkey, std::nullopt, Stored::OnlyWhenPresent),
      // The last member may be left off in the array form too.
      field<TextWithDefault>(keys::kLanguage, &Settings::language, default_language(), Stored::Never));
  return kFields;
}

constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(fields())>>;

// Calls fn(field, index) for every field in member order.
template <typename Fn>
void for_each_field(Fn&& fn) {
  std::apply(
      [&](const auto&... f) {
        std::size_t index = 0;
        (fn(f, index++), ...);
      },
      fields());
}

template <typename T>
bool present(const T& value) {
  if constexpr (requires { value.has_value(); }) {
    return value.has_value();
  } else {
    return true;
  }
}

template <typename F>
void write_field(framework::Store& store, const F& f, const Settings& s) {
  using Rule = typename F::RuleType;
  const auto& value = s.*f.member;
  json stored_form = Rule::to_json(value);
  store.set(std::string(f.key), std::move(stored_form));
}

template <typename F>
void read_field(const framework::Store& store, const F& f, Settings& s) {
  using Rule = typename F::RuleType;
  if (f.stored == Stored::Never) return;
  auto value = store.get(std::string(f.key));
  if (!value) return;
  if (auto taken = Rule::from_stored(*value)) s.*f.member = std::move(*taken);
}

}  // namespace

std::string default_language() { return "en"; }

// Every field is set from the field table, which the check cannot follow.
Settings::Settings() {  // NOLINT(cppcoreguidelines-pro-type-member-init)
  for_each_field([this](const auto& f, std::size_t) { this->*f.member = f.fallback; });
}

ordered_json to_reply_json(const Settings& s) {
  ordered_json reply = ordered_json::object();
  for_each_field([&](const auto& f, std::size_t) {
    using Rule = typename std::decay_t<decltype(f)>::RuleType;
    reply[std::string(f.key)] = Rule::to_json(s.*f.member);
  });
  return reply;
}

framework::Result<Settings> from_argument_json(const json& value) {
  // fields[i] is the value of the i-th member, or null when it is missing.
  std::array<const json*, kFieldCount> given{};
  if (value.is_object()) {
    for_each_field([&](const auto& f, std::size_t i) {
      auto it = value.find(std::string(f.key));
      if (it != value.end()) given[i] = &*it;
    });
  } else if (value.is_array()) {
    // The last member may be left off; every other position must be there, null included.
    if (value.size() != kFieldCount && value.size() != kFieldCount - 1) {
      return framework::Error("invalid length " + std::to_string(value.size()) + ", expected an array of " +
                              std::to_string(kFieldCount - 1) + " or " + std::to_string(kFieldCount) + " elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) given[i] = &value[i];
  } else {
    return framework::Error("invalid type: " + args::describe_value(value) + ", expected a settings object or array");
  }
  try {
    Settings s;
    for_each_field([&](const auto& f, std::size_t i) {
      using Rule = typename std::decay_t<decltype(f)>::RuleType;
      s.*f.member = Rule::from_argument(given[i], f.key);
    });
    return s;
  } catch (const Rejected& rejected) {
    return framework::Error(rejected.reason);
  }
}

void write_to_store(framework::Store& store, const Settings& s) {
  for_each_field([&](const auto& f, std::size_t) {
    if (f.stored == Stored::Always || f.stored == Stored::NullWhenAbsent) write_field(store, f, s);
  });
  // The keys kept once stored come after the others.
  for_each_field([&](const auto& f, std::size_t) {
    if (f.stored == Stored::OnlyWhenPresent && present(s.*f.member)) write_field(store, f, s);
  });
}

Settings read_from_store(const framework::Store& store) {
  Settings s;
  for_each_field([&](const auto& f, std::size_t) { read_field(store, f, s); });
  return s;
}

std::optional<PillPosition> read_pill_position(const framework::Store& store) {
  Settings s;
  for_each_field([&](const auto& f, std::size_t) {
    if (f.key == keys::kPillPosition) read_field(store, f, s);
  });
  return s.pill_position;
}

window_manager::SavedPillPosition saved_pill_position(framework::App& app) {
  return [&app]() -> std::optional<framework::LogicalPosition> {
    auto store = app.stores().open(kStoreName);
    if (!store) return std::nullopt;
    const auto saved = read_pill_position(**store);
    if (!saved) return std::nullopt;
    return framework::LogicalPosition{saved->x, saved->y};
  };
}

}  // namespace wexlor::commands::settings

namespace wexlor::commands::args {

framework::Result<settings::Settings> Decoder<settings::Settings>::decode(const Args& args, std::string_view key) {
  const auto* value = args.find(key);
  if (value == nullptr) return args.error(key, framework::missing_key_reason(args.command(), key));
  auto record = settings::from_argument_json(*value);
  if (!record) return args.error(key, record.error_text());
  return record;
}

}  // namespace wexlor::commands::args

// ---- the settings commands ------------------------------------------------------------------

namespace wexlor::commands::settings {

namespace {

using framework::Result;
using framework::Shortcut;

// Replaceable: a later registration (a test's builder) takes the place of the first.
struct TrayMenuBuilderSlot {
  mutable std::mutex mutex;
  TrayMenuBuilder build;
  TrayMenuBuilder get() const {
    std::lock_guard lock(mutex);
    return build;
  }
};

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
  if (!held) co_return;
  auto again = co_await register_shortcut(app, *held);
  if (again) {
    log_info(kTarget, "Restored previous " + std::string(what) + ": " + held->to_string());
  } else {
    log_error(kTarget,
              "Failed to restore previous " + std::string(what) + " " + held->to_string() + ": " + again.error_text());
    slot.set(std::nullopt);
  }
}

framework::Task<void> apply_ptt_shortcut(framework::App& app, const Settings& settings, state::RecordingMode mode,
                                         state::AppState& state) {
  if (mode == state::RecordingMode::Toggle || !settings.use_different_ptt_key) {
    auto held = state.ptt_shortcut->take();
    if (held) (void)co_await unregister_shortcut(app, *held);
    co_return;
  }
  if (!settings.ptt_hotkey) co_return;
  auto parsed = app.platform().global_shortcuts().parse(key_normalizer::normalize_shortcut_keys(*settings.ptt_hotkey));
  if (!parsed) co_return;
  auto held = state.ptt_shortcut->get();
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

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

framework::Task<Result<framework::JsonValue>> get_settings_command(framework::App& app) {
  auto settings = co_await get_settings(app);
  if (!settings) co_return settings.error();
  co_return framework::JsonValue(to_reply_json(*settings));
}

}  // namespace

framework::Task<Result<Settings>> get_settings(framework::App& app) {
  auto store = app.stores().open(kStoreName);
  if (!store) co_return store.error();
  co_return read_from_store(**store);
}

framework::Task<Result<void>> save_settings(framework::App& app, Settings settings) {
  auto store = app.stores().open(kStoreName);
  if (!store) co_return store.error();
  const auto stored_mode = (*store)->get(keys::kRecordingMode);
  const std::string previous_mode =
      stored_mode && stored_mode->is_string() ? stored_mode->get<std::string>() : std::string("toggle");
  write_to_store(**store, settings);
  if (auto saved = (*store)->save(); !saved) co_return saved.error();

  auto state = app.try_state<state::AppState>();
  if (state) {
    const auto mode = state::recording_mode_from_text(settings.recording_mode);
    state->recording_mode->set(mode);
    log_info(kTarget, "Recording mode updated to: " + std::string(state::log_name(mode)));
    co_await apply_ptt_shortcut(app, settings, mode, *state);
  }
  co_await audio::invalidate_recording_config_cache(app);
  if (previous_mode != settings.recording_mode) {
    if (auto tray = update_tray_menu(app); !tray) {
      log_warn(kTarget, "Failed to update tray menu after mode change: " + tray.error_text());
    }
  }
  co_return Result<void>();
}

framework::Task<Result<void>> set_audio_device(framework::App& app, std::optional<std::string> device_name) {
  log_info(kTarget, "Setting audio device to: " + utils::debug_form(device_name));
  auto settings = co_await get_settings(app);
  if (!settings) co_return settings.error();
  {
    auto owner = app.shared_from_this();
    co_await audio::end_recording_for_device_change(owner);
  }
  settings->selected_microphone = device_name;
  if (auto saved = co_await save_settings(app, *settings); !saved) co_return saved;
  if (auto tray = update_tray_menu(app); !tray) co_return tray;
  if (auto sent = app.emit(kAudioDeviceChangedEvent, framework::JsonValue(nullptr)); !sent) {
    log_warn(kTarget, "Failed to emit audio-device-changed event: " + sent.error_text());
  }
  log_info(kTarget, "Audio device successfully set to: " + utils::debug_form(device_name));
  co_return Result<void>();
}

framework::Task<Result<void>> set_global_shortcut(framework::App& app, std::string shortcut) {
  log_info(kTarget, "Updating global shortcut to: " + shortcut);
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
  auto parsed = app.platform().global_shortcuts().parse(normalized);
  if (!parsed) {
    log_error(kTarget, "Failed to parse normalized shortcut '" + normalized + "': " + parsed.error_text());
    co_return framework::err("Invalid shortcut format");
  }

  auto state = app.try_state<state::AppState>();
  if (!state) co_return framework::err("Application state is not available");
  const auto change_lock = state->shortcut_change;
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
  state->recording_shortcut->set(*parsed);
  log_debug(kTarget, "Updated recording shortcut state");

  auto store = app.stores().open(kStoreName);
  if (!store) {
    log_error(kTarget, "Failed to get settings store: " + store.error_text());
    co_return framework::err("Failed to access settings store");
  }
  (*store)->set(keys::kHotkey, shortcut);
  if (auto saved = (*store)->save(); !saved) {
    log_error(kTarget, "Failed to save settings: " + saved.error_text());
    log_warn(kTarget, "Shortcut registered but settings save failed");
  }
  log_info(kTarget, "Successfully updated global shortcut to: " + shortcut);
  co_return Result<void>();
}

void register_tray_menu_builder(framework::App& app, TrayMenuBuilder builder) {
  app.manage(std::make_shared<TrayMenuBuilderSlot>());  // no-op when one exists
  auto slot = app.try_state<TrayMenuBuilderSlot>();
  std::lock_guard lock(slot->mutex);
  slot->build = std::move(builder);
}

Result<void> update_tray_menu(framework::App& app) {
  auto slot = app.try_state<TrayMenuBuilderSlot>();
  const auto build = slot ? slot->get() : TrayMenuBuilder();
  if (!build) {
    log_warn(kTarget, "Tray menu builder not available, skipping menu update");
    return {};
  }
  auto auth_state = app.try_state<auth::AuthState>();
  const bool signed_in = auth_state && auth::is_signed_in(auth_state->get_tokens());
  auto menu = build(app, signed_in);
  if (!menu) return framework::err("Failed to build tray menu: " + menu.error_text());
  auto item = app.platform().tray().find("main");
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

namespace {

framework::Task<Result<void>> update_tray_menu_command(framework::App& app) { co_return update_tray_menu(app); }

}  // namespace

std::vector<command::Command> commands() {
  return {
      command::make("get_settings", get_settings_command),
      command::make("save_settings", save_settings, {"settings"}),
      command::make("set_audio_device", set_audio_device, {"deviceName"}),
      command::make("set_global_shortcut", set_global_shortcut, {"shortcut"}),
      command::make("update_tray_menu", update_tray_menu_command),
  };
}

}  // namespace wexlor::commands::settings
