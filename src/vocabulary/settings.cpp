#include "vocabulary/settings.hpp"

#include <array>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/command_args.hpp"

namespace wexlor::vocabulary::settings {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The names of the record's members: the keys of the stored form and of the JSON forms.
namespace keys {
constexpr char kHotkey[] = "hotkey";
constexpr char kTheme[] = "theme";
constexpr char kTranscriptionCleanupDays[] = "transcription_cleanup_days";
constexpr char kPillPosition[] = "pill_position";
constexpr char kLaunchAtStartup[] = "launch_at_startup";
constexpr char kOnboardingCompleted[] = "onboarding_completed";
constexpr char kCheckUpdatesAutomatically[] = "check_updates_automatically";
constexpr char kSelectedMicrophone[] = "selected_microphone";
constexpr char kRecordingMode[] = "recording_mode";
constexpr char kUseDifferentPttKey[] = "use_different_ptt_key";
constexpr char kPttHotkey[] = "ptt_hotkey";
constexpr char kLanguage[] = "language";  // never stored
}  // namespace keys

// Thrown only inside this file and turned into the Result's error by from_argument_json.
struct Rejected {
  std::string reason;
};

[[noreturn]] void reject_type(const json& found, std::string_view expected) {
  throw Rejected{framework::args::invalid_type_reason(found, expected)};
}

bool is_absent(const json* value) { return value == nullptr || value->is_null(); }

// ---- type rules ----
// Each rule reads one member from the argument form (`value` is null when the key is missing;
// wrong values throw Rejected), writes it as JSON (the reply and the stored form alike; an absent
// optional is null) and takes it from a stored value (none: the stored value is not of its type).

// A required text.
struct Text {
  using Type = std::string;
  static constexpr std::string_view kTypeScript = "string";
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
  static constexpr std::string_view kTypeScript = "boolean";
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

// The recording mode: a required text, any text; the pages' contract names the two modes' own.
struct Mode {
  using Type = RecordingModeSetting;
  static constexpr std::string_view kTypeScript = R"("push_to_talk" | "toggle")";
  static Type from_argument(const json* value, std::string_view key) {
    return RecordingModeSetting::from_text(Text::from_argument(value, key));
  }
  static ordered_json to_json(const Type& v) { return v.text(); }
  static std::optional<Type> from_stored(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return RecordingModeSetting::from_text(v.get<std::string>());
  }
};

// An optional text; missing and null are both absent.
struct OptionalText {
  using Type = std::optional<std::string>;
  static constexpr std::string_view kTypeScript = "string | null";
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
  static constexpr std::string_view kTypeScript = "number | null";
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
    throw Rejected{"invalid value: " + framework::args::describe_value(value) + ", expected " + std::string(kExpected)};
  }
};

// An optional position: an array of exactly two numbers (integers taken as floats).
struct Position {
  using Type = std::optional<PillPosition>;
  static constexpr std::string_view kTypeScript = "[number, number] | null";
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
      field<Mode>(keys::kRecordingMode, &Settings::recording_mode, RecordingModeSetting(RecordingMode::Toggle),
                  Stored::Always),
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

// Sets the field's key to value when the field's way of storing keeps it; `in_second_pass`
// chooses between the keys set first and those kept once stored, which come after.
template <typename F>
void write_field(framework::Store& store, const F& f, const typename F::RuleType::Type& value, bool in_second_pass) {
  using Rule = typename F::RuleType;
  const bool wanted = in_second_pass ? f.stored == Stored::OnlyWhenPresent && present(value)
                                     : f.stored == Stored::Always || f.stored == Stored::NullWhenAbsent;
  if (!wanted) return;
  json stored_form = Rule::to_json(value);
  store.set(std::string(f.key), std::move(stored_form));
}

// The field's stored value when it is of the field's type.
template <typename F>
std::optional<typename F::RuleType::Type> take_field(const framework::Store& store, const F& f) {
  using Rule = typename F::RuleType;
  if (f.stored == Stored::Never) return std::nullopt;
  auto value = store.get(std::string(f.key));
  if (!value) return std::nullopt;
  return Rule::from_stored(*value);
}

template <typename F>
void read_field(const framework::Store& store, const F& f, Settings& s) {
  if (auto taken = take_field(store, f)) s.*f.member = std::move(*taken);
}

// Calls fn(field) for the field of `member`.
template <typename T, typename Fn>
void with_field_of(T Settings::*member, Fn&& fn) {
  for_each_field([&](const auto& f, std::size_t) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::RuleType::Type, T>) {
      if (f.member == member) fn(f);
    }
  });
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
    return framework::Error("invalid type: " + framework::args::describe_value(value) +
                            ", expected a settings object or array");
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
  for_each_field([&](const auto& f, std::size_t) { write_field(store, f, s.*f.member, false); });
  // The keys kept once stored come after the others.
  for_each_field([&](const auto& f, std::size_t) { write_field(store, f, s.*f.member, true); });
}

Settings read_from_store(const framework::Store& store) {
  Settings s;
  for_each_field([&](const auto& f, std::size_t) { read_field(store, f, s); });
  return s;
}

std::vector<FieldDescription> field_descriptions() {
  std::vector<FieldDescription> out;
  for_each_field([&](const auto& f, std::size_t) {
    using Rule = typename std::decay_t<decltype(f)>::RuleType;
    out.push_back({f.key, Rule::kTypeScript});
  });
  return out;
}

framework::Result<SettingsStore> SettingsStore::open(framework::App& app) {
  auto store = app.stores().open(kStoreName);
  if (!store) return store.error();
  return SettingsStore(std::move(*store));
}

template <typename T>
std::optional<T> SettingsStore::find(T Settings::*member) const {
  std::optional<T> found;
  with_field_of(member, [&](const auto& f) { found = take_field(*store_, f); });
  return found;
}

template <typename T>
T SettingsStore::read(T Settings::*member) const {
  auto found = find(member);
  return found ? std::move(*found) : Settings::defaults().*member;
}

template <typename T>
void SettingsStore::write(T Settings::*member, const T& value) {
  with_field_of(member, [&](const auto& f) {
    write_field(*store_, f, value, false);
    write_field(*store_, f, value, true);
  });
}

framework::Result<void> SettingsStore::save() { return store_->save(); }

// One instance for each type a member has.
template std::string SettingsStore::read(std::string Settings::*) const;
template std::optional<std::string> SettingsStore::find(std::string Settings::*) const;
template void SettingsStore::write(std::string Settings::*, const std::string&);
template bool SettingsStore::read(bool Settings::*) const;
template std::optional<bool> SettingsStore::find(bool Settings::*) const;
template void SettingsStore::write(bool Settings::*, const bool&);
template std::optional<std::string> SettingsStore::read(std::optional<std::string> Settings::*) const;
template std::optional<std::optional<std::string>> SettingsStore::find(std::optional<std::string> Settings::*) const;
template void SettingsStore::write(std::optional<std::string> Settings::*, const std::optional<std::string>&);
template std::optional<std::uint32_t> SettingsStore::read(std::optional<std::uint32_t> Settings::*) const;
template std::optional<std::optional<std::uint32_t>> SettingsStore::find(
    std::optional<std::uint32_t> Settings::*) const;
template void SettingsStore::write(std::optional<std::uint32_t> Settings::*, const std::optional<std::uint32_t>&);
template std::optional<PillPosition> SettingsStore::read(std::optional<PillPosition> Settings::*) const;
template std::optional<std::optional<PillPosition>> SettingsStore::find(std::optional<PillPosition> Settings::*) const;
template void SettingsStore::write(std::optional<PillPosition> Settings::*, const std::optional<PillPosition>&);
template RecordingModeSetting SettingsStore::read(RecordingModeSetting Settings::*) const;
template std::optional<RecordingModeSetting> SettingsStore::find(RecordingModeSetting Settings::*) const;
template void SettingsStore::write(RecordingModeSetting Settings::*, const RecordingModeSetting&);

framework::Result<Settings> load(framework::App& app) {
  auto store = SettingsStore::open(app);
  if (!store) return store.error();
  return store->read();
}

}  // namespace wexlor::vocabulary::settings
