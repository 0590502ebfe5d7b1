/*
 * Checks how a settings record moves between its JSON argument, its JSON reply and the keys of a
 * store. The same fully filled record is the starting point for most cases: a helper changes one
 * field of the JSON, another makes the same change in the expected record, and the two are
 * compared after reading. The argument form is strict and answers a bad value with an exact error
 * text, while the stored form falls back for the key concerned. The store tests share a fixture
 * with a real store over files in memory.
 */
#include "vocabulary/settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/command_errors.hpp"
#include "framework/sim.hpp"
#include "framework/store.hpp"

namespace settings_test {

using nlohmann::json;
using wexlor::vocabulary::settings::PillPosition;
using wexlor::vocabulary::settings::Settings;
namespace settings = wexlor::vocabulary::settings;

// A record with every field away from its default, so a field that is dropped or mixed up shows.
Settings full_record() {
  Settings s;
  s.hotkey = "Alt+Space";
  s.theme = "dark";
  s.transcription_cleanup_days = 7;
  // Both numbers are exact in binary, so they survive the way through JSON text and can be
  // compared with ==.
  s.pill_position = PillPosition{1.5, -2.5};
  s.launch_at_startup = true;
  s.onboarding_completed = true;
  s.check_updates_automatically = false;
  s.selected_microphone = "USB Mic";
  s.recording_mode = settings::RecordingModeSetting(settings::RecordingMode::PushToTalk);
  s.use_different_ptt_key = true;
  s.ptt_hotkey = "F5";
  s.language = "de";
  return s;
}

// The same record as full_record, field by field. A new or changed field has to be entered in both
// and in full_array, or the accepted cases stop matching.
json full_object() {
  return json{{"hotkey", "Alt+Space"},
              {"theme", "dark"},
              {"transcription_cleanup_days", 7},
              {"pill_position", {1.5, -2.5}},
              {"launch_at_startup", true},
              {"onboarding_completed", true},
              {"check_updates_automatically", false},
              {"selected_microphone", "USB Mic"},
              {"recording_mode", "push_to_talk"},
              {"use_different_ptt_key", true},
              {"ptt_hotkey", "F5"},
              {"language", "de"}};
}

// The positional form: the index alone says which field a value belongs to. The optional fields
// stand at 2, 3, 7 and 10, and language is last at 11; the cases below rely on these places.
json full_array() {
  return json::array(
      {"Alt+Space", "dark", 7, {1.5, -2.5}, true, true, false, "USB Mic", "push_to_talk", true, "F5", "de"});
}

// Takes the object by value, so the change stays in the returned copy. A key that is not there yet
// is added, which is how the unknown key case is made.
json with(json object, const std::string& key, json value) {
  object[key] = std::move(value);
  return object;
}

json without(json object, const std::string& key) {
  object.erase(key);
  return object;
}

// One input for the argument reader and its outcome. An accepted case leaves the error empty, a
// rejected one leaves the record absent.
struct ArgumentCase {
  std::string name;
  json input;
  std::optional<Settings> expected;  // absent: rejected with `error`
  std::string error;
};

// Starts from the full record, so a case states only what differs and any other field that changes
// by mistake makes the comparison fail.
Settings full_with(const std::function<void(Settings&)>& change) {
  Settings s = full_record();
  change(s);
  return s;
}

std::vector<ArgumentCase> argument_cases() {
  std::vector<ArgumentCase> cases;
  auto accept = [&](std::string name, json input, Settings expected) {
    cases.push_back({std::move(name), std::move(input), std::move(expected), {}});
  };
  // The absent record is what sends the test into its rejection branch, where the error is
  // compared as a whole text.
  auto reject = [&](std::string name, json input, std::string error) {
    cases.push_back({std::move(name), std::move(input), std::nullopt, std::move(error)});
  };

  accept("full object", full_object(), full_record());
  accept("unknown key ignored", with(full_object(), "volume", 11), full_record());

  // The required fields. They are removed one at a time so that the message has to name the right
  // one.
  for (const char* key : {"hotkey", "theme", "launch_at_startup", "onboarding_completed", "check_updates_automatically",
                          "recording_mode", "use_different_ptt_key"}) {
    reject(std::string("missing ") + key, without(full_object(), key), std::string("missing field `") + key + "`");
  }

  const std::vector<std::pair<std::string, std::function<void(Settings&)>>> optional_fields = {
      {"transcription_cleanup_days", [](Settings& s) { s.transcription_cleanup_days.reset(); }},
      {"pill_position", [](Settings& s) { s.pill_position.reset(); }},
      {"selected_microphone", [](Settings& s) { s.selected_microphone.reset(); }},
      {"ptt_hotkey", [](Settings& s) { s.ptt_hotkey.reset(); }},
  };
  // For an optional field a missing key and an explicit null mean the same: no value.
  for (const auto& [key, clear] : optional_fields) {
    accept("missing " + key, without(full_object(), key), full_with(clear));
    accept("null " + key, with(full_object(), key, nullptr), full_with(clear));
  }
  // Language differs from the optional fields: a missing key gives "en", but null is an error and
  // does not select the default.
  accept("missing language", without(full_object(), "language"), full_with([](Settings& s) { s.language = "en"; }));
  reject("null language", with(full_object(), "language", nullptr), "invalid type: null, expected a string");

  // Dropping the last element removes language, which may be missing, so eleven elements are
  // accepted. Dropping one more removes ptt_hotkey; though optional by name, it has to keep its
  // place in an array, as null if need be.
  json eleven = full_array();
  eleven.erase(eleven.size() - 1);
  json ten = eleven;
  ten.erase(ten.size() - 1);
  accept("array of 12", full_array(), full_record());
  accept("array of 11", eleven, full_with([](Settings& s) { s.language = "en"; }));
  reject("array of 10", ten, "invalid length 10, expected an array of 11 or 12 elements");
  json thirteen = full_array();
  thirteen.push_back("extra");
  reject("array of 13", thirteen, "invalid length 13, expected an array of 11 or 12 elements");
  json array_nulls = full_array();
  // These are the places of the optional fields, so null is accepted there just as it is under
  // their keys.
  array_nulls[2] = nullptr;
  array_nulls[3] = nullptr;
  array_nulls[7] = nullptr;
  array_nulls[10] = nullptr;
  accept("array with null optionals", array_nulls, full_with([](Settings& s) {
           s.transcription_cleanup_days.reset();
           s.pill_position.reset();
           s.selected_microphone.reset();
           s.ptt_hotkey.reset();
         }));

  const std::string days = "transcription_cleanup_days";
  accept("days 30", with(full_object(), days, 30), full_with([](Settings& s) { s.transcription_cleanup_days = 30; }));
  // The largest value accepted is 2^32 - 1; the case with 4294967296 is one above it and is
  // refused, not wrapped.
  accept("days u32 max", with(full_object(), days, 4294967295u),
         full_with([](Settings& s) { s.transcription_cleanup_days = 4294967295u; }));
  const std::string days_expected = ", expected a whole number from 0 to 4294967295";
  reject("days -1", with(full_object(), days, -1), "invalid value: integer `-1`" + days_expected);
  reject("days 4294967296", with(full_object(), days, 4294967296u),
         "invalid value: integer `4294967296`" + days_expected);
  reject("days 1.5", with(full_object(), days, json::parse("1.5")),
         "invalid type: floating point `1.5`" + days_expected);
  // Written with an exponent the number is parsed as floating point. It is refused although its
  // value is the whole number 100, and the message prints it as 100.0.
  reject("days 1e2", with(full_object(), days, json::parse("1e2")),
         "invalid type: floating point `100.0`" + days_expected);
  reject("days as text", with(full_object(), days, "30"), "invalid type: string \"30\"" + days_expected);

  const std::string pill = "pill_position";
  // Integers are taken as coordinates and become doubles, unlike the days, where the kind of
  // number matters.
  accept("pill integers", with(full_object(), pill, json::parse("[10, 20]")), full_with([](Settings& s) {
           s.pill_position = PillPosition{10.0, 20.0};
         }));
  reject("pill of one", with(full_object(), pill, json::parse("[10]")),
         "invalid length 1, expected a pair of numbers [x, y]");
  reject("pill of three", with(full_object(), pill, json::parse("[10, 20, 30]")),
         "invalid length 3, expected a pair of numbers [x, y]");
  // The length is right, so the error is about the element that is not a number and no longer
  // about the pair.
  reject("pill with text", with(full_object(), pill, json::parse(R"([1, "2"])")),
         "invalid type: string \"2\", expected a number");
  // Naming the coordinates does not help: only the two-element array form is read.
  reject("pill as object", with(full_object(), pill, json{{"x", 1}, {"y", 2}}),
         "invalid type: map, expected a pair of numbers [x, y]");

  reject("bool as text", with(full_object(), "launch_at_startup", "x"),
         "invalid type: string \"x\", expected a boolean");
  // A null is not taken as false for a required boolean.
  reject("bool as null", with(full_object(), "use_different_ptt_key", nullptr),
         "invalid type: null, expected a boolean");
  reject("text as number", with(full_object(), "hotkey", 5), "invalid type: integer `5`, expected a string");
  // An optional text may be null, yet another type is still an error and is not treated as absent.
  reject("optional text as bool", with(full_object(), "selected_microphone", false),
         "invalid type: boolean `false`, expected a string");
  reject("language as number", with(full_object(), "language", 1), "invalid type: integer `1`, expected a string");
  // Index 4 is launch_at_startup. The message is built like the one for the object form and does
  // not mention the position. The lambda is called at once, to change a copy within the argument
  // list.
  reject(
      "array with wrong type",
      [] {
        json a = full_array();
        a[4] = "yes";
        return a;
      }(),
      "invalid type: string \"yes\", expected a boolean");
  reject("not an object", json("settings"), "invalid type: string \"settings\", expected a settings object or array");
  return cases;
}

TEST(SettingsArgument, ReadsEveryRuleOfTheArgumentForm) {
  for (const auto& c : argument_cases()) {
    SCOPED_TRACE(c.name);
    auto result = settings::from_argument_json(c.input);
    if (c.expected) {
      // ASSERT leaves the whole test here, because the record below can be read only from a
      // successful result.
      ASSERT_TRUE(result.ok()) << result.error_text();
      // The record's own comparison decides; the reply form is printed only to show a difference.
      EXPECT_TRUE(*result == *c.expected) << "read " << settings::to_reply_json(*result).dump();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error_text(), c.error);
    }
  }
}

TEST(SettingsArgument, RejectionTextNamesCommandArgumentAndReason) {
  auto result = settings::from_argument_json(without(full_object(), "use_different_ptt_key"));
  ASSERT_FALSE(result.ok());
  // The reader supplies only the reason; the command and argument names are added around it by the
  // framework call.
  EXPECT_EQ(framework::invalid_args_text("save_settings", "settings", result.error_text()),
            "invalid args `settings` for command `save_settings`: missing field `use_different_ptt_key`");
}

TEST(SettingsReply, DefaultsInDeclarationOrderWithNulls) {
  // The whole text is compared, so the key order counts, and an absent optional must appear as
  // null instead of being left out.
  EXPECT_EQ(settings::to_reply_json(Settings::defaults()).dump(),
            R"({"hotkey":"CommandOrControl+Shift+Space","theme":"system","transcription_cleanup_days":null,)"
            R"("pill_position":null,"launch_at_startup":false,"onboarding_completed":false,)"
            R"("check_updates_automatically":true,"selected_microphone":null,"recording_mode":"toggle",)"
            R"("use_different_ptt_key":false,"ptt_hotkey":null,"language":"en"})");
}

TEST(SettingsReply, PagesCanSendTheReplyBackUnchanged) {
  // The settings page saves the record it last read, merged with its edits.
  for (const Settings& s : {Settings::defaults(), full_record()}) {
    // Goes through text and back, as a reply would on its way to a page, so the printed form
    // itself has to be readable as an argument.
    auto back = settings::from_argument_json(json::parse(settings::to_reply_json(s).dump()));
    ASSERT_TRUE(back.ok()) << back.error_text();
    EXPECT_TRUE(*back == s);
  }
  Settings integral = full_record();
  integral.pill_position = PillPosition{10, 20};
  // Whole coordinates are still printed with a decimal point, as 10.0 and not 10.
  EXPECT_NE(settings::to_reply_json(integral).dump().find(R"("pill_position":[10.0,20.0])"), std::string::npos);
}

// The stored form, on a real store whose writes never run (nothing pumps the runtime).
class SettingsStore : public ::testing::Test {
 protected:
  // The service is given the runtime and the files, so both are declared before it and are
  // destroyed after it.
  framework::Runtime runtime_{{framework::Runtime::Driver::Manual}};
  framework::sim::MemoryFiles files_;
  framework::StoreService service_{runtime_, files_, [] { return framework::Result<std::filesystem::path>("/data"); }};
  std::shared_ptr<framework::Store> store_ = *service_.open("settings");
};

TEST_F(SettingsStore, WritesEveryKeyButLanguage) {
  settings::write_to_store(*store_, full_record());
  auto keys = store_->keys();
  // Twelve fields less language.
  EXPECT_EQ(keys.size(), 11u);
  EXPECT_FALSE(store_->get("language").has_value());
  Settings expected = full_record();
  // The record said "de", but language is not stored, so reading gives the default.
  expected.language = "en";
  EXPECT_TRUE(settings::read_from_store(*store_) == expected);
}

// Writes a full record and then one without its optional values over it. Days and microphone are
// overwritten with null, while pill position and hotkey are not touched and keep their earlier
// values.
TEST_F(SettingsStore, AbsentOptionalsClearOnlyDaysAndMicrophone) {
  settings::write_to_store(*store_, full_record());
  Settings cleared = full_record();
  cleared.transcription_cleanup_days.reset();
  cleared.pill_position.reset();
  cleared.selected_microphone.reset();
  cleared.ptt_hotkey.reset();
  settings::write_to_store(*store_, cleared);

  // The key is present and holds null, which is not the same as a key that was never written.
  EXPECT_EQ(store_->get("transcription_cleanup_days"), json(nullptr));
  EXPECT_EQ(store_->get("selected_microphone"), json(nullptr));
  const Settings read = settings::read_from_store(*store_);
  EXPECT_FALSE(read.transcription_cleanup_days.has_value());
  EXPECT_FALSE(read.selected_microphone.has_value());
  EXPECT_EQ(read.ptt_hotkey, std::optional<std::string>("F5"));
  EXPECT_EQ(read.pill_position, std::optional<PillPosition>(PillPosition{1.5, -2.5}));
}

TEST_F(SettingsStore, MissingStoreGivesDefaults) {
  EXPECT_TRUE(settings::read_from_store(*store_) == Settings::defaults());
}

TEST_F(SettingsStore, WrongTypedValueFallsBackForThatKeyOnly) {
  // The stored value is given as JSON text; the function turns the full record into what a read
  // should then give.
  struct Case {
    const char* key;
    const char* stored;
    std::function<void(Settings&)> expect;
  };
  // Reading the store is more lenient than reading an argument. 4294967297 is 2^32 + 1 and comes
  // back as 1, the remainder after 2^32, whereas -3, 7.5 and 1e2 count as no value. An empty theme
  // has the right type and is kept, so it does not fall back to "system".
  const std::vector<Case> cases = {
      {"hotkey", "5", [](Settings& s) { s.hotkey = "CommandOrControl+Shift+Space"; }},
      {"theme", R"("")", [](Settings& s) { s.theme = ""; }},
      {"launch_at_startup", R"("true")", [](Settings& s) { s.launch_at_startup = false; }},
      {"check_updates_automatically", "0", [](Settings& s) { s.check_updates_automatically = true; }},
      {"recording_mode", "null", [](Settings& s) { s.recording_mode = settings::RecordingModeSetting(); }},
      {"transcription_cleanup_days", "4294967297", [](Settings& s) { s.transcription_cleanup_days = 1; }},
      {"transcription_cleanup_days", "-3", [](Settings& s) { s.transcription_cleanup_days.reset(); }},
      {"transcription_cleanup_days", "7.5", [](Settings& s) { s.transcription_cleanup_days.reset(); }},
      {"transcription_cleanup_days", "1e2", [](Settings& s) { s.transcription_cleanup_days.reset(); }},
      {"pill_position", R"([1, "2"])", [](Settings& s) { s.pill_position.reset(); }},
      {"pill_position", "[1, 2, 3]", [](Settings& s) { s.pill_position.reset(); }},
      {"pill_position", "[-5, 7]",
       [](Settings& s) {
         s.pill_position = PillPosition{-5.0, 7.0};
       }},
      {"selected_microphone", "5", [](Settings& s) { s.selected_microphone.reset(); }},
      {"ptt_hotkey", "{}", [](Settings& s) { s.ptt_hotkey.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
    // Removes what the previous case stored, so that one bad value cannot show up in the next.
    store_->clear();
    settings::write_to_store(*store_, full_record());
    // Set after the record is written, so this value replaces the good one under its key while the
    // others stay readable.
    store_->set(c.key, json::parse(c.stored));
    Settings expected = full_record();
    expected.language = "en";
    // Applied last, on top of the full record with its language already back at the default.
    c.expect(expected);
    const Settings read = settings::read_from_store(*store_);
    EXPECT_TRUE(read == expected) << "read " << settings::to_reply_json(read).dump();
  }
}

// Only "push_to_talk" selects push-to-talk; every text, the two modes' own and any other, is kept
// as it came through the argument, the reply and the store.
TEST_F(SettingsStore, TheRecordingModeKeepsItsTextAndOnlyPushToTalkSelectsIt) {
  using settings::RecordingMode;
  struct Case {
    const char* text;
    // What mode() answers. It has a value for any text, falling back to Toggle.
    RecordingMode acted_on;
    std::optional<RecordingMode> exact;  // none: neither mode is shown as chosen
  };
  // The near misses differ from the real name by letter case or by one trailing space, and both
  // count as unknown text.
  const Case cases[] = {
      {"toggle", RecordingMode::Toggle, RecordingMode::Toggle},
      {"push_to_talk", RecordingMode::PushToTalk, RecordingMode::PushToTalk},
      {"PUSH_TO_TALK", RecordingMode::Toggle, std::nullopt},
      {"push_to_talk ", RecordingMode::Toggle, std::nullopt},
      {"hands_free", RecordingMode::Toggle, std::nullopt},
      {"", RecordingMode::Toggle, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    auto record = settings::from_argument_json(with(full_object(), "recording_mode", c.text));
    ASSERT_TRUE(record.ok()) << record.error_text();
    EXPECT_EQ(record->recording_mode.mode(), c.acted_on);
    EXPECT_EQ(record->recording_mode.exact(), c.exact);
    // The reply carries the text that came in, not the name of the mode it was taken for.
    EXPECT_EQ(settings::to_reply_json(*record)["recording_mode"], c.text);

    store_->clear();
    settings::write_to_store(*store_, *record);
    EXPECT_EQ(store_->get("recording_mode"), json(c.text));
    // Puts the raw text in directly, so the read below does not depend on what the write stored.
    store_->set("recording_mode", c.text);
    const Settings read = settings::read_from_store(*store_);
    EXPECT_TRUE(read.recording_mode == record->recording_mode);
    EXPECT_EQ(read.recording_mode.text(), c.text);
  }
  // Both settings act as Toggle, yet they are unequal: the comparison looks at the text and not at
  // the mode.
  EXPECT_FALSE(settings::RecordingModeSetting::from_text("hands_free") == settings::RecordingModeSetting());
  EXPECT_FALSE(settings::RecordingModeSetting::from_text("") == settings::RecordingModeSetting::from_text("x"));
}

// One member read or written alone follows the same rule as the whole record.
TEST_F(SettingsStore, OneMemberIsReadAndWrittenByTheRuleOfItsField) {
  // Works on the fixture's own store, so each write can be checked through store_ and each read
  // can be prepared there.
  settings::SettingsStore stored(store_);
  stored.write(&Settings::onboarding_completed, true);
  // Writing one member must not bring the other fields in with their defaults.
  EXPECT_EQ(store_->keys().size(), 1u);
  EXPECT_EQ(store_->get("onboarding_completed"), json(true));

  stored.write(&Settings::ptt_hotkey, std::optional<std::string>("F5"));
  stored.write(&Settings::ptt_hotkey, std::optional<std::string>());
  EXPECT_EQ(store_->get("ptt_hotkey"), json("F5")) << "a value stored once stays";
  // For the microphone an absent value is written as null, in contrast to the hotkey above, which
  // keeps its old value.
  stored.write(&Settings::selected_microphone, std::optional<std::string>());
  EXPECT_EQ(store_->get("selected_microphone"), json(nullptr));
  stored.write(&Settings::language, std::string("de"));
  // Writing language is accepted but leaves no key behind.
  EXPECT_FALSE(store_->get("language").has_value());
  stored.write(&Settings::recording_mode, settings::RecordingModeSetting::from_text("hands_free"));
  EXPECT_EQ(store_->get("recording_mode"), json("hands_free"));

  store_->set("hotkey", 5);
  // find answers whether the store holds a usable value, so a number under a text key counts as
  // none. read takes the same value and fills in the default.
  EXPECT_FALSE(stored.find(&Settings::hotkey).has_value());
  EXPECT_EQ(stored.read(&Settings::hotkey), "CommandOrControl+Shift+Space");
  store_->set("hotkey", "");
  // An empty text is a usable value and does not count as missing.
  EXPECT_EQ(stored.find(&Settings::hotkey), std::optional<std::string>(""));
  store_->set("language", "de");
  // Even a language that is present in the store is ignored, so the rule holds for reading as well
  // as for writing.
  EXPECT_FALSE(stored.find(&Settings::language).has_value());
  EXPECT_EQ(stored.read(&Settings::language), "en");
  store_->set("pill_position", json::array({-5, 7}));
  EXPECT_EQ(stored.read(&Settings::pill_position), std::optional<PillPosition>(PillPosition{-5.0, 7.0}));
}

}  // namespace settings_test
