// The settings commands and the recording shortcut on the sim desktop: the stored record's type
// rules, what save_settings applies and in which order, changing the microphone during a
// recording, and set_global_shortcut's checks and registration outcomes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "commands/audio.hpp"
#include "commands/settings.hpp"
#include "framework/sim.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/sim_app.hpp"
#include "vocabulary/auth.hpp"
#include "vocabulary/recorder.hpp"
#include "vocabulary/settings.hpp"
#include "vocabulary/tray_menu.hpp"

namespace settings_commands_test {

using framework::JsonValue;
using framework::Shortcut;
using ::testing::HasSubstr;
using wexlor::testing::call_command;
using wexlor::testing::SimDesktop;
using wexlor::testing::start_app;
namespace settings = wexlor::commands::settings;
namespace vocab = wexlor::vocabulary;
namespace state = wexlor::state;
using namespace std::chrono_literals;

// Runs the settings commands by name against an application started on a simulated desktop, then
// compares three places a call can change: the stored record, the in-memory app state and the
// shortcuts the platform holds. The fixture starts the application before the test body, and its
// helpers go through the commands themselves, so a case names just the fields it changes. Failures
// are armed on the sim before the call under test. The last test builds a bare application by hand
// instead. Expected shortcuts are written as text and parsed here; a text that does not parse
// fails the test and yields an empty Shortcut.
Shortcut shortcut(const char* text) {
  auto parsed = framework::parse_shortcut(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Shortcut{};
}

class SettingsCommands : public ::testing::Test {
 protected:
  // The options reach the desktop before SetUp starts the application on it, which is how a
  // derived fixture changes the environment of the start itself.
  explicit SettingsCommands(framework::sim::Options options = {}) : desktop(std::move(options)) {}
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so the bodies can
  // dereference app and app_state without checking them again.
  void SetUp() override {
    app = start_app(desktop);
    ASSERT_TRUE(app);
    app_state = app->try_state<state::AppState>();
    ASSERT_TRUE(app_state);
  }
  framework::sim::SimGlobalShortcuts& shortcuts() { return desktop.platform().global_shortcuts(); }
  // Gives direct access to the stored keys, past the commands' own type checks. The open result is
  // dereferenced unchecked, so this suits tests whose settings store can be opened.
  std::shared_ptr<framework::Store> store() { return *app->stores().open("settings"); }
  // The result holds either the reply or an error text; leaving out args sends an empty object, as
  // for a command called without arguments.
  framework::Result<JsonValue> call(const char* name, JsonValue args = JsonValue::object()) {
    return call_command(*app, name, args);
  }
  // Reads the record through get_settings, edits its typed form and sends the whole of it back, so
  // fields that change does not touch are saved with their current values. Returns "ok" or the
  // error text, so a failed comparison prints the reason.
  JsonValue save(const std::function<void(vocab::settings::Settings&)>& change) {
    auto current = call("get_settings");
    EXPECT_TRUE(current) << current.error_text();
    JsonValue record = *current;
    auto parsed = vocab::settings::from_argument_json(record);
    EXPECT_TRUE(parsed);
    change(*parsed);
    auto saved = call("save_settings", {{"settings", vocab::settings::to_reply_json(*parsed)}});
    return saved ? JsonValue("ok") : JsonValue(saved.error_text());
  }
  // Flattens the two event kinds of interest into strings in the order the page got them, for
  // example "recording-state-changed:idle", and drops the others. The label must name an existing
  // window, because the record is used without a null check.
  std::vector<std::string> page_events(const std::string& label) {
    std::vector<std::string> out;
    const auto record = desktop.platform().window(label);
    for (const auto& e : record->events) {
      if (e.event == "recording-state-changed") {
        out.push_back(e.event + ":" + e.payload.value("state", std::string()));
      } else if (e.event == "audio-device-changed") {
        out.push_back(e.event);
      }
    }
    return out;
  }

  // Declared before app and app_state, so it is destroyed after the fixture has let go of both.
  SimDesktop desktop;
  std::shared_ptr<framework::App> app;
  std::shared_ptr<state::AppState> app_state;
};

TEST_F(SettingsCommands, GetSettingsTakesAStoredValueOnlyOfItsType) {
  struct Case {
    const char* key;
    JsonValue stored;
    JsonValue expected;
  };
  // A value of the wrong type reads as the field's default, not as an error. 4294967297 is 2^32 +
  // 1 and comes back as 1, its low 32 bits, while -3 and 7.5 give null. An empty theme is still a
  // string and is kept. The language reads "en" whatever is stored.
  const Case cases[] = {
      {"hotkey", 5, "CommandOrControl+Shift+Space"},
      {"hotkey", "Alt+K", "Alt+K"},
      {"launch_at_startup", "true", false},
      {"launch_at_startup", true, true},
      {"theme", "", ""},
      {"recording_mode", JsonValue::array({"push_to_talk"}), "toggle"},
      {"transcription_cleanup_days", 4294967297ULL, 1},
      {"transcription_cleanup_days", 30, 30},
      {"transcription_cleanup_days", -3, nullptr},
      {"transcription_cleanup_days", 7.5, nullptr},
      {"pill_position", JsonValue::array({1, "2"}), nullptr},
      {"pill_position", JsonValue::array({1, 2, 3}), nullptr},
      {"pill_position", JsonValue::array({-5, 7}), JsonValue::array({-5.0, 7.0})},
      {"selected_microphone", 3, nullptr},
      {"selected_microphone", "USB Mic", "USB Mic"},
      {"ptt_hotkey", false, nullptr},
      {"language", "fr", "en"},
  };
  // The cases share one store, so a key keeps its value until a later case overwrites it.
  for (const auto& c : cases) {
    store()->set(c.key, c.stored);
    auto reply = call("get_settings");
    ASSERT_TRUE(reply) << reply.error_text();
    EXPECT_EQ((*reply)[c.key], c.expected) << c.key << " stored as " << c.stored.dump();
    // Checks the number's type as well as its value: the integers -5 and 7 are stored, and the
    // reply must carry floats.
    if (std::string(c.key) == "pill_position" && c.expected.is_array()) {
      EXPECT_TRUE((*reply)[c.key][0].is_number_float());
    }
  }
}

TEST_F(SettingsCommands, SaveSettingsAppliesTheModeAndRebuildsTheTrayOnlyWhenItsTextChanged) {
  // Counts from zero after the start, because the counting builder is registered once the
  // application is already up.
  int rebuilds = 0;
  vocab::tray_menu::register_tray_menu_builder(
      *app, [&rebuilds](framework::App&, bool) -> framework::Result<framework::Menu> {
        ++rebuilds;
        return framework::Menu::build({framework::MenuItem::item("quit", "Quit Wexlor")});
      });
  struct Step {
    const char* mode;
    state::RecordingMode applied;
    int rebuilds_after;
  };
  // A rebuild follows the stored text, not the mode in force. "PUSH_TO_TALK" differs from
  // "toggle", so the count goes to 1, yet the text is not recognised and Toggle stays applied.
  // Saving it again changes nothing. "push_to_talk" is a new text and a known mode, giving 2, and
  // going back to "toggle" gives 3.
  const Step steps[] = {
      {"toggle", state::RecordingMode::Toggle, 0},  // the stored default
      {"PUSH_TO_TALK", state::RecordingMode::Toggle, 1},     {"PUSH_TO_TALK", state::RecordingMode::Toggle, 1},
      {"push_to_talk", state::RecordingMode::PushToTalk, 2}, {"push_to_talk", state::RecordingMode::PushToTalk, 2},
      {"toggle", state::RecordingMode::Toggle, 3},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(save([&](vocab::settings::Settings& r) {
                // Built from text rather than from the enum, since an unrecognised spelling has to
                // travel through the record unchanged.
                r.recording_mode = vocab::settings::RecordingModeSetting::from_text(s.mode);
              }),
              "ok")
        << s.mode;
    // The store holds the spelling that was sent, even where the applied mode fell back to Toggle.
    EXPECT_EQ(store()->get("recording_mode"), JsonValue(s.mode));
    EXPECT_EQ(app_state->recording_mode->get(), s.applied) << s.mode;
    EXPECT_EQ(rebuilds, s.rebuilds_after) << s.mode;
  }
  // The hotkey is only stored: the registered recording shortcut stays as it is.
  EXPECT_EQ(save([](vocab::settings::Settings& r) { r.hotkey = "Alt+Q"; }), "ok");
  EXPECT_EQ(store()->get("hotkey"), JsonValue("Alt+Q"));
  EXPECT_TRUE(shortcuts().registered().empty() || !shortcuts().is_registered(shortcut("Alt+Q")));
}

TEST_F(SettingsCommands, SaveSettingsKeepsThePushToTalkShortcutInStepWithTheRecord) {
  // Builds the change for save. The inner lambda captures by value because it is used after this
  // call has returned and its parameters are gone. The steps below build on one another: each save
  // starts from the shortcut the previous one left.
  const auto ptt = [](bool own_key, std::optional<std::string> key) {
    return [own_key, key](vocab::settings::Settings& r) {
      r.recording_mode = vocab::settings::RecordingModeSetting(vocab::settings::RecordingMode::PushToTalk);
      r.use_different_ptt_key = own_key;
      r.ptt_hotkey = key;
    };
  };
  ASSERT_EQ(save(ptt(true, "Alt+P")), "ok");
  EXPECT_EQ(app_state->ptt_shortcut->get(), shortcut("Alt+P"));
  EXPECT_TRUE(shortcuts().is_registered(shortcut("Alt+P")));

  // No key given: the held one stays. A key the parser refuses: the held one stays too.
  ASSERT_EQ(save(ptt(true, std::nullopt)), "ok");
  // Both saves report "ok" although neither brought a usable key, so the unchanged state below is
  // what shows that the key was ignored.
  ASSERT_EQ(save(ptt(true, "Alt+NoSuchKey")), "ok");
  EXPECT_EQ(app_state->ptt_shortcut->get(), shortcut("Alt+P"));
  EXPECT_TRUE(shortcuts().is_registered(shortcut("Alt+P")));

  // A new key replaces it, normalised ("option" is Alt).
  ASSERT_EQ(save(ptt(true, "option+O")), "ok");
  EXPECT_EQ(app_state->ptt_shortcut->get(), shortcut("Alt+O"));
  // The old grab has to go when the new one is taken, otherwise Alt+P would still trigger a
  // recording.
  EXPECT_FALSE(shortcuts().is_registered(shortcut("Alt+P")));

  // A refused registration leaves the user the shortcut they had, registered again.
  shortcuts().fail_registration("shortcut is already registered", shortcut("Alt+L"));
  ASSERT_EQ(save(ptt(true, "Alt+L")), "ok") << "a refused push-to-talk key fails nothing";
  // The held state and the platform are checked separately: app_state could still name Alt+O after
  // its grab had been given up for the attempt with Alt+L.
  EXPECT_EQ(app_state->ptt_shortcut->get(), shortcut("Alt+O"));
  EXPECT_TRUE(shortcuts().is_registered(shortcut("Alt+O")));
  EXPECT_THAT(desktop.log_text(), HasSubstr("Failed to register PTT shortcut: shortcut is already registered"));

  // Turning the separate key off clears the held shortcut and releases its grab, even though the
  // record still carries "Alt+O" as the key.
  ASSERT_EQ(save(ptt(false, "Alt+O")), "ok");
  EXPECT_FALSE(app_state->ptt_shortcut->get().has_value());
  EXPECT_FALSE(shortcuts().is_registered(shortcut("Alt+O")));
}

TEST_F(SettingsCommands, SaveSettingsEmptiesTheRecordingConfigCache) {
  // The lambda captures nothing and takes the application as a parameter, so the coroutine does
  // not depend on the lambda object after it suspends.
  auto fill = [](framework::App& a) -> framework::Task<void> {
    (void)co_await wexlor::commands::audio::get_recording_config(a);
  };
  app->runtime().spawn(fill(*app));
  desktop.platform().settle();
  // Without this check the last one would also pass on a cache that had never been filled.
  ASSERT_TRUE(app_state->recording_config_cache->entry.has_value());
  // The change is empty on purpose: the cache is dropped by the save itself, not by a difference
  // in the record.
  ASSERT_EQ(save([](vocab::settings::Settings&) {}), "ok");
  EXPECT_FALSE(app_state->recording_config_cache->entry.has_value());
}

TEST_F(SettingsCommands, SetAudioDeviceStoresTheChoiceAndStopsARunningRecordingFirst) {
  auto auth = app->try_state<wexlor::vocabulary::auth::AuthState>();
  // The start of a recording needs credentials, so they are put in place directly, without a
  // sign-in.
  auth->set_tokens({"token", "user", "acme", std::nullopt});
  auto recorder = app->try_state<wexlor::vocabulary::recorder::RecorderState>();
  auto started = call("start_recording");
  ASSERT_TRUE(started) << started.error_text();
  // The stream comes up on its own schedule, so the test waits for it before changing the device
  // under it.
  ASSERT_TRUE(desktop.platform().audio_input().wait_for_running_stream());

  // The start has already sent events to this page; remembering their number lets the lines below
  // cut them off and look at what the device change sent.
  const auto before = page_events("main").size();
  ASSERT_TRUE(call("set_audio_device", {{"deviceName", "USB Mic"}}));
  auto events = page_events("main");
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
  // Every state change reaches each page twice (once directly, once through the pill).
  events.erase(std::unique(events.begin(), events.end()), events.end());
  // The order is the point: the recording goes through stopping to idle before the new device is
  // announced. Collapsing neighbours turns stopping, stopping, idle, idle into one of each.
  EXPECT_EQ(events, (std::vector<std::string>{"recording-state-changed:stopping", "recording-state-changed:idle",
                                              "audio-device-changed"}));
  EXPECT_EQ(store()->get("selected_microphone"), JsonValue("USB Mic"));
  EXPECT_FALSE(recorder->recorder.is_recording());
  // The records tell a named device (quoted) from the default one (null).
  EXPECT_THAT(desktop.log_text(), HasSubstr("][INFO] Setting audio device to: \"USB Mic\"\n"));
  EXPECT_THAT(desktop.log_text(), HasSubstr("][INFO] Audio device successfully set to: \"USB Mic\"\n"));

  // Not recording: no state change. Null and a missing name both select the default.
  for (const JsonValue& args : {JsonValue{{"deviceName", nullptr}}, JsonValue::object()}) {
    // Puts a named device back in both rounds, so the null found afterwards was written by this
    // call and is not left over from the round before.
    store()->set("selected_microphone", "USB Mic");
    const auto count = page_events("main").size();
    ASSERT_TRUE(call("set_audio_device", args));
    auto after = page_events("main");
    // One more event than before means the device change was announced without any of the two
    // state events.
    ASSERT_EQ(after.size(), count + 1);
    EXPECT_EQ(after.back(), "audio-device-changed");
    EXPECT_EQ(store()->get("selected_microphone"), JsonValue(nullptr));
  }
  EXPECT_THAT(desktop.log_text(), HasSubstr("][INFO] Setting audio device to: null\n"));
  EXPECT_THAT(desktop.log_text(), HasSubstr("][INFO] Audio device successfully set to: null\n"));
  // A number is neither a device name nor null, so the call is rejected with an error that names
  // the argument, instead of falling back to the default device.
  auto wrong = call("set_audio_device", {{"deviceName", 4}});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error_text(), HasSubstr("deviceName"));
}

TEST_F(SettingsCommands, SetGlobalShortcutRefusesBadTextsBeforeTouchingTheRegistration) {
  const std::string too_long = "Shift+" + std::string(95, 'x');  // 101 bytes
  const std::string longest = "Shift+" + std::string(94, 'x');   // 100 bytes: passes the length check
  struct Case {
    std::string text;
    const char* error;
    const char* logged;
  };
  // The texts fail at successive stages. Length comes first, then the shape of the combination:
  // six keys exceed five, and "a+Shift" has a modifier but not in front. Parsing comes last, on
  // the normalised text, which is why "Ctrl+NoSuchKey" is logged as 'CommandOrControl+NoSuchKey'.
  // Lower-case "cmd+shift+a" is told it has no modifier.
  const Case cases[] = {
      {"", "Invalid shortcut format", "Invalid shortcut format: empty or too long"},
      {too_long, "Invalid shortcut format", "Invalid shortcut format: empty or too long"},
      {longest, "Invalid shortcut format", "Failed to parse normalized shortcut 'Shift+"},
      {"Space", "Invalid key combination: Minimum 2 key(s) required", "Invalid key combination 'Space'"},
      {"Ctrl+Alt+Shift+Meta+Super+K", "Invalid key combination: Maximum 5 keys allowed in combination", ""},
      {"cmd+shift+a", "Invalid key combination: At least one modifier key is required", ""},
      {"a+Shift",
       "Invalid key combination: Keyboard shortcuts must start with a modifier key (Cmd/Ctrl, Alt, or Shift)", ""},
      {"Shift+", "Invalid key combination: Invalid key: ", ""},
      {"Ctrl+NoSuchKey", "Invalid shortcut format", "Failed to parse normalized shortcut 'CommandOrControl+NoSuchKey'"},
  };
  // The start-up registration has registered the default shortcut; nothing here may change it.
  const auto calls_before = shortcuts().calls();
  const auto held_before = app_state->recording_shortcut->get();
  for (const auto& c : cases) {
    auto result = call("set_global_shortcut", {{"shortcut", c.text}});
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error_text(), c.error) << c.text;
    EXPECT_THAT(desktop.log_text(), HasSubstr(c.logged)) << c.text;
  }
  // Compares the calls made, not just the shortcuts held: a release followed by a new registration
  // would leave the same set and go unnoticed.
  EXPECT_EQ(shortcuts().calls(), calls_before);
  // An empty optional means the key is absent from the store, which differs from a stored null.
  EXPECT_EQ(store()->get("hotkey"), std::nullopt);
  EXPECT_EQ(app_state->recording_shortcut->get(), held_before);
}

TEST_F(SettingsCommands, SetGlobalShortcutRegistersTheNormalisedTextAndStoresTheUsersOwn) {
  ASSERT_TRUE(call("set_global_shortcut", {{"shortcut", "Cmd+Option+/"}}));
  EXPECT_EQ(app_state->recording_shortcut->get(), shortcut("Control+Alt+Slash"));
  // The comparison is with the whole set, so it also shows that the start-up default was released.
  EXPECT_EQ(shortcuts().registered(), std::vector<Shortcut>{shortcut("Control+Alt+Slash")});
  // The store keeps the user's spelling, while the state and the platform work with the normalised
  // form, where Cmd has become Control and "/" the Slash key.
  EXPECT_EQ(store()->get("hotkey"), JsonValue("Cmd+Option+/"));

  // The shortcut held already: released, then taken again.
  ASSERT_TRUE(call("set_global_shortcut", {{"shortcut", "Cmd+Option+/"}}));
  EXPECT_EQ(shortcuts().registered(), std::vector<Shortcut>{shortcut("Control+Alt+Slash")});

  ASSERT_TRUE(call("set_global_shortcut", {{"shortcut", "Ctrl+Shift+K"}}));
  EXPECT_EQ(shortcuts().registered(), std::vector<Shortcut>{shortcut("Control+Shift+K")});
  EXPECT_EQ(store()->get("hotkey"), JsonValue("Ctrl+Shift+K"));

  // A held shortcut that cannot be released is only a warning.
  shortcuts().fail_unregistration("grab vanished");
  ASSERT_TRUE(call("set_global_shortcut", {{"shortcut", "Alt+M"}}));
  // The command goes on to take and hold Alt+M although the release of the previous shortcut
  // failed.
  EXPECT_EQ(app_state->recording_shortcut->get(), shortcut("Alt+M"));
  EXPECT_THAT(desktop.log_text(), HasSubstr("Failed to unregister old shortcut: grab vanished. Continuing anyway."));
}

TEST_F(SettingsCommands, ARefusedRegistrationExplainsItselfAndKeepsTheShortcutTheUserHad) {
  // Starts from a shortcut other than the default, so keeping the user's choice can be told from
  // falling back to the default.
  ASSERT_TRUE(call("set_global_shortcut", {{"shortcut", "Ctrl+Shift+K"}}));
  struct Case {
    const char* service_error;
    std::string rejection;
  };
  const std::string in_use = "Hotkey is already in use by another application. Please choose a different combination.";
  const std::string invalid = "Invalid hotkey combination. Please use a valid key combination.";
  // The service's text is matched without regard to case, as "IN USE" and "PARSE" show. Wording
  // about a conflict or an existing registration gives one message, wording about an invalid or
  // unparsable key the other, and anything else is passed on behind "Failed to register hotkey: ".
  const Case cases[] = {
      {"shortcut Alt+Shift+KeyJ is already registered by another application", in_use},
      {"Conflict with a system shortcut", in_use},
      {"the key is IN USE", in_use},
      {"could not PARSE the key", invalid},
      {"Invalid keycode", invalid},
      {"the X server went away", "Failed to register hotkey: the X server went away"},
  };
  for (const auto& c : cases) {
    // The refusal is limited to Alt+Shift+J, so taking Control+Shift+K back can succeed.
    shortcuts().fail_registration(c.service_error, shortcut("Alt+Shift+J"));
    auto result = call("set_global_shortcut", {{"shortcut", "Alt+Shift+J"}});
    ASSERT_FALSE(result) << c.service_error;
    EXPECT_EQ(result.error_text(), c.rejection) << c.service_error;
    EXPECT_EQ(app_state->recording_shortcut->get(), shortcut("Control+Shift+K"));
    EXPECT_TRUE(shortcuts().is_registered(shortcut("Control+Shift+K"))) << "the user was left without a shortcut";
    EXPECT_EQ(store()->get("hotkey"), JsonValue("Ctrl+Shift+K"));
  }
  EXPECT_THAT(desktop.log_text(), HasSubstr("Failed to register hotkey 'Alt+Shift+J': the X server went away"));
}

class SettingsOnFailingDisk : public SettingsCommands {
 protected:
  // Static because it runs while the base class is still to be constructed: its result is the base
  // constructor's argument.
  static framework::sim::Options memory() {
    framework::sim::Options o;
    o.memory_files = true;
    return o;
  }
  SettingsOnFailingDisk() : SettingsCommands(memory()) {}
};

TEST_F(SettingsOnFailingDisk, AFailedSaveChangesNothingInTheApplication) {
  // Turned on after SetUp, so the start itself ran with working writes.
  desktop.platform().memory_files()->fail_writes(true);
  const auto registered_before = shortcuts().registered();  // the start-up's recording shortcut
  auto result = save([](vocab::settings::Settings& r) {
    r.recording_mode = vocab::settings::RecordingModeSetting(vocab::settings::RecordingMode::PushToTalk);
    r.use_different_ptt_key = true;
    r.ptt_hotkey = "Alt+P";
  });
  EXPECT_NE(result, "ok");
  // The mode and the shortcuts are applied after the record has been saved, so an error from the
  // save leaves both as they were.
  EXPECT_EQ(app_state->recording_mode->get(), state::RecordingMode::Toggle);
  EXPECT_EQ(shortcuts().registered(), registered_before);
  EXPECT_EQ(store()->get("recording_mode"), JsonValue("push_to_talk")) << "the keys stay in memory";

  // A shortcut that registers still succeeds when only its save fails.
  ASSERT_TRUE(call("set_global_shortcut", {{"shortcut", "Alt+Z"}}));
  // Here the order is the other way round: the shortcut is taken first, so a failed save ends in a
  // log line and the command still succeeds.
  EXPECT_THAT(desktop.log_text(), HasSubstr("Shortcut registered but settings save failed"));
}

// Without a per-user data folder the settings store cannot be opened. The whole start needs that
// folder for its log, so this is a bare application with only the state the command reads.
TEST(SettingsWithoutDataFolder, SetGlobalShortcutRejectsButKeepsTheNewShortcutRegisteredAndHeld) {
  // There is no data folder to hold a log file, so the lines are captured directly, from before
  // the application runs.
  wexlor::testing::LogCapture log;
  framework::sim::Options options;
  options.fail_paths = "no home folder";
  SimDesktop desktop(std::move(options));
  auto app = wexlor::testing::run_app(desktop.platform());
  ASSERT_TRUE(app);
  auto app_state = state::AppState::create();
  // Hands the state to the application, where the command looks it up; the test keeps its own
  // pointer to check it afterwards.
  ASSERT_TRUE(app->manage(app_state));
  auto& shortcuts = desktop.platform().global_shortcuts();
  // Does by hand what the start-up registration would have done, so the command finds a shortcut
  // to release.
  ASSERT_TRUE(shortcuts.register_shortcut(shortcut("Control+Shift+Space")));
  app_state->recording_shortcut->set(shortcut("Control+Shift+Space"));

  auto result = call_command(*app, "set_global_shortcut", {{"shortcut", "Alt+M"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error_text(), "Failed to access settings store");
  // The store is opened after the new shortcut has been registered and recorded as held, and its
  // failure undoes neither.
  EXPECT_EQ(shortcuts.registered(), std::vector<Shortcut>{shortcut("Alt+M")});
  EXPECT_EQ(app_state->recording_shortcut->get(), shortcut("Alt+M"));
  EXPECT_THAT(log.lines(), ::testing::Contains(wexlor::testing::LogCapture::line(
                               "wexlor_app_lib::commands::settings", framework::log::Level::Error,
                               "Failed to get settings store: no home folder")));
  EXPECT_THAT(log.lines(), ::testing::Not(::testing::Contains(HasSubstr("Successfully updated global shortcut"))));
}

}  // namespace settings_commands_test
