#include "commands/settings.hpp"

#include <array>
#include <limits>
#include <string_view>

namespace wexlor::commands::settings {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kFieldCount = 12;

constexpr std::uint64_t kMaxDays = std::numeric_limits<std::uint32_t>::max();

// Reasons read like "invalid type: string \"x\", expected a boolean", naming what was found.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "an unexpected value";
  }
}

// Thrown only inside this file and turned into the Result's error by from_argument_json.
struct Rejected {
  std::string reason;
};

[[noreturn]] void reject_type(const json& found, std::string_view expected) {
  throw Rejected{"invalid type: " + describe(found) + ", expected " + std::string(expected)};
}

// `value` is null when the key is missing.
const json& require(const json* value, std::string_view key) {
  if (value == nullptr) throw Rejected{"missing field `" + std::string(key) + "`"};
  return *value;
}

std::string read_string(const json& value) {
  if (!value.is_string()) reject_type(value, "a string");
  return value.get<std::string>();
}

bool read_bool(const json& value) {
  if (!value.is_boolean()) reject_type(value, "a boolean");
  return value.get<bool>();
}

bool is_absent(const json* value) { return value == nullptr || value->is_null(); }

std::optional<std::string> read_optional_string(const json* value) {
  if (is_absent(value)) return std::nullopt;
  return read_string(*value);
}

constexpr std::string_view kDaysExpected = "a whole number from 0 to 4294967295";

std::optional<std::uint32_t> read_days(const json* value) {
  if (is_absent(value)) return std::nullopt;
  // The parser keeps "1.0" and "1e2" as floating point, so the integer types alone tell a number
  // written as a plain whole number.
  std::uint64_t days = 0;
  if (value->is_number_unsigned()) {
    days = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    const auto signed_days = value->get<std::int64_t>();
    if (signed_days < 0) throw Rejected{"invalid value: " + describe(*value) + ", expected " + std::string(kDaysExpected)};
    days = static_cast<std::uint64_t>(signed_days);
  } else {
    reject_type(*value, kDaysExpected);
  }
  if (days > kMaxDays) throw Rejected{"invalid value: " + describe(*value) + ", expected " + std::string(kDaysExpected)};
  return static_cast<std::uint32_t>(days);
}

constexpr std::string_view kPairExpected = "a pair of numbers [x, y]";

std::optional<PillPosition> read_pill_position(const json* value) {
  if (is_absent(value)) return std::nullopt;
  if (!value->is_array()) reject_type(*value, kPairExpected);
  if (value->size() != 2) {
    throw Rejected{"invalid length " + std::to_string(value->size()) + ", expected " + std::string(kPairExpected)};
  }
  for (const auto& coordinate : *value) {
    if (!coordinate.is_number()) reject_type(coordinate, "a number");
  }
  return PillPosition{(*value)[0].get<double>(), (*value)[1].get<double>()};
}

// fields[i] is the value of the i-th member in declaration order, or null when it is missing.
Settings read_fields(const std::array<const json*, kFieldCount>& fields) {
  Settings s;
  s.hotkey = read_string(require(fields[0], keys::kHotkey));
  s.theme = read_string(require(fields[1], keys::kTheme));
  s.transcription_cleanup_days = read_days(fields[2]);
  s.pill_position = read_pill_position(fields[3]);
  s.launch_at_startup = read_bool(require(fields[4], keys::kLaunchAtStartup));
  s.onboarding_completed = read_bool(require(fields[5], keys::kOnboardingCompleted));
  s.check_updates_automatically = read_bool(require(fields[6], keys::kCheckUpdatesAutomatically));
  s.selected_microphone = read_optional_string(fields[7]);
  s.recording_mode = read_string(require(fields[8], keys::kRecordingMode));
  s.use_different_ptt_key = read_bool(require(fields[9], keys::kUseDifferentPttKey));
  s.ptt_hotkey = read_optional_string(fields[10]);
  s.language = fields[11] == nullptr ? default_language() : read_string(*fields[11]);
  return s;
}

constexpr std::array<const char*, kFieldCount> kFieldKeys = {
    keys::kHotkey,           keys::kTheme,          keys::kTranscriptionCleanupDays, keys::kPillPosition,
    keys::kLaunchAtStartup,  keys::kOnboardingCompleted, keys::kCheckUpdatesAutomatically,
    keys::kSelectedMicrophone, keys::kRecordingMode,  keys::kUseDifferentPttKey,     keys::kPttHotkey,
    keys::kLanguage,
};

template <typename Check>
std::optional<json> stored(const framework::Store& store, const char* key, Check is_expected) {
  auto value = store.get(key);
  if (value && is_expected(*value)) return value;
  return std::nullopt;
}

bool is_string(const json& v) { return v.is_string(); }
bool is_bool(const json& v) { return v.is_boolean(); }

}  // namespace

std::string default_language() { return "en"; }

ordered_json to_reply_json(const Settings& s) {
  ordered_json reply = ordered_json::object();
  reply[keys::kHotkey] = s.hotkey;
  reply[keys::kTheme] = s.theme;
  reply[keys::kTranscriptionCleanupDays] =
      s.transcription_cleanup_days ? ordered_json(*s.transcription_cleanup_days) : ordered_json(nullptr);
  reply[keys::kPillPosition] =
      s.pill_position ? ordered_json::array({s.pill_position->x, s.pill_position->y}) : ordered_json(nullptr);
  reply[keys::kLaunchAtStartup] = s.launch_at_startup;
  reply[keys::kOnboardingCompleted] = s.onboarding_completed;
  reply[keys::kCheckUpdatesAutomatically] = s.check_updates_automatically;
  reply[keys::kSelectedMicrophone] = s.selected_microphone ? ordered_json(*s.selected_microphone) : ordered_json(nullptr);
  reply[keys::kRecordingMode] = s.recording_mode;
  reply[keys::kUseDifferentPttKey] = s.use_different_ptt_key;
  reply[keys::kPttHotkey] = s.ptt_hotkey ? ordered_json(*s.ptt_hotkey) : ordered_json(nullptr);
  reply[keys::kLanguage] = s.language;
  return reply;
}

framework::Result<Settings> from_argument_json(const json& value) {
  std::array<const json*, kFieldCount> fields{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      auto it = value.find(kFieldKeys[i]);
      if (it != value.end()) fields[i] = &*it;
    }
  } else if (value.is_array()) {
    // The last member may be left off; every other position must be there, null included.
    if (value.size() != kFieldCount && value.size() != kFieldCount - 1) {
      return framework::Error("invalid length " + std::to_string(value.size()) + ", expected an array of " +
                              std::to_string(kFieldCount - 1) + " or " + std::to_string(kFieldCount) + " elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
  } else {
    return framework::Error("invalid type: " + describe(value) + ", expected a settings object or array");
  }
  try {
    return read_fields(fields);
  } catch (const Rejected& rejected) {
    return framework::Error(rejected.reason);
  }
}

void write_to_store(framework::Store& store, const Settings& s) {
  store.set(keys::kHotkey, s.hotkey);
  store.set(keys::kTheme, s.theme);
  store.set(keys::kTranscriptionCleanupDays,
            s.transcription_cleanup_days ? json(*s.transcription_cleanup_days) : json(nullptr));
  store.set(keys::kLaunchAtStartup, s.launch_at_startup);
  store.set(keys::kOnboardingCompleted, s.onboarding_completed);
  store.set(keys::kCheckUpdatesAutomatically, s.check_updates_automatically);
  store.set(keys::kSelectedMicrophone, s.selected_microphone ? json(*s.selected_microphone) : json(nullptr));
  store.set(keys::kRecordingMode, s.recording_mode);
  store.set(keys::kUseDifferentPttKey, s.use_different_ptt_key);
  if (s.ptt_hotkey) store.set(keys::kPttHotkey, *s.ptt_hotkey);
  if (s.pill_position) store.set(keys::kPillPosition, json::array({s.pill_position->x, s.pill_position->y}));
}

Settings read_from_store(const framework::Store& store) {
  Settings s;
  if (auto v = stored(store, keys::kHotkey, is_string)) s.hotkey = v->get<std::string>();
  if (auto v = stored(store, keys::kTheme, is_string)) s.theme = v->get<std::string>();
  if (auto v = store.get(keys::kTranscriptionCleanupDays)) {
    // Only the low 32 bits of a larger stored number are kept.
    if (v->is_number_unsigned()) {
      s.transcription_cleanup_days = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      s.transcription_cleanup_days = static_cast<std::uint32_t>(v->get<std::int64_t>());
    }
  }
  if (auto v = store.get(keys::kPillPosition);
      v && v->is_array() && v->size() == 2 && (*v)[0].is_number() && (*v)[1].is_number()) {
    s.pill_position = PillPosition{(*v)[0].get<double>(), (*v)[1].get<double>()};
  }
  if (auto v = stored(store, keys::kLaunchAtStartup, is_bool)) s.launch_at_startup = v->get<bool>();
  if (auto v = stored(store, keys::kOnboardingCompleted, is_bool)) s.onboarding_completed = v->get<bool>();
  if (auto v = stored(store, keys::kCheckUpdatesAutomatically, is_bool)) s.check_updates_automatically = v->get<bool>();
  if (auto v = stored(store, keys::kSelectedMicrophone, is_string)) s.selected_microphone = v->get<std::string>();
  if (auto v = stored(store, keys::kRecordingMode, is_string)) s.recording_mode = v->get<std::string>();
  if (auto v = stored(store, keys::kUseDifferentPttKey, is_bool)) s.use_different_ptt_key = v->get<bool>();
  if (auto v = stored(store, keys::kPttHotkey, is_string)) s.ptt_hotkey = v->get<std::string>();
  return s;
}

}  // namespace wexlor::commands::settings
