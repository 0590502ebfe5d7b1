// The tray menu on the sim desktop: the menu built from the stored settings, the input devices and
// the signed-in state (as one table), the rebuilds, what each menu item and icon event does, and
// the microphone and mode changes whose failures reach the pages as tray-action-error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/sim.hpp"
#include "lib/tray.hpp"
#include "state/app_state.hpp"
#include "support/sim_app.hpp"
#include "vocabulary/auth.hpp"
#include "vocabulary/settings.hpp"

namespace tray_test {

using framework::JsonValue;
using framework::MenuItem;
using framework::sim::SimAudioDeviceSpec;
using ::testing::HasSubstr;
using wexlor::testing::call_command;
using wexlor::testing::SimDesktop;
using wexlor::testing::start_app;
namespace auth = wexlor::vocabulary::auth;
namespace lib = wexlor::lib;

// One line per item: depth, kind, id, label, and the enabled/checked flags that apply.
void describe(const std::vector<MenuItem>& items, int depth, std::vector<std::string>& out) {
  // Depth-first walk that writes a parent before its children, so the flat list reads top to
  // bottom like the open menu and element 0 is the first top-level item.
  for (const auto& item : items) {
    // Two spaces for each level: an entry inside a top-level submenu is at depth 1 and gets "  [x]
    // microphone_default ...", the form the expected lists use.
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        out.push_back(line + "---");
        // Inside the switch, continue moves on to the next menu item, so a separator is a bare
        // "---" with no id, label or flag.
        continue;
      case MenuItem::Kind::Submenu:
        line += "sub ";
        break;
      case MenuItem::Kind::Check:
        line += item.checked ? "[x] " : "[ ] ";
        break;
      case MenuItem::Kind::Item:
        line += "item ";
        break;
    }
    // The id is printed unescaped, so a device name with a space stays visible in it, as in
    // microphone_USB Mic.
    line += item.id + " \"" + item.label + "\"";
    // Only the item's own flag is printed. Under a disabled submenu the children's lines carry no
    // mark, although they cannot be activated.
    if (!item.enabled) line += " disabled";
    out.push_back(line);
    describe(item.children, depth + 1, out);
  }
}

std::vector<std::string> lines(const framework::Menu& menu) {
  std::vector<std::string> out;
  describe(menu.items(), 0, out);
  return out;
}

// Passing std::nullopt makes a device that reports no name, which the table uses next to a named
// one.
SimAudioDeviceSpec input(std::optional<std::string> name) {
  SimAudioDeviceSpec d;
  d.name = std::move(name);
  return d;
}

auth::AuthTokens signed_in_tokens() {
  auth::AuthTokens t;
  t.access_token = "";  // an empty text counts as present
  t.user_id = "u-1";
  t.business_domain = "acme";
  return t;
}

// Each test gets its own sim desktop and an application already started on it, signed out and with
// one menu set. Tests change the inputs (tokens, devices, store) and then compare the menu
// recorded for the tray item "main".
class TrayMenu : public ::testing::Test {
 protected:
  // The options have to reach the desktop here, because SetUp starts the application on it. A
  // derived fixture can therefore change the platform before any setting is read.
  explicit TrayMenu(framework::sim::Options options = {}) : desktop(std::move(options)) {}
  void SetUp() override {
    app = start_app(desktop);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use app without
    // checking it again.
    ASSERT_TRUE(app);
  }
  std::shared_ptr<framework::Store> store() { return *app->stores().open("settings"); }
  framework::sim::SimTray& tray() { return desktop.platform().tray(); }
  // Returns a copy, so call it again after a rebuild. The tray item must exist; the test that
  // removes it never calls this.
  framework::Menu shown_menu() { return tray().record("main")->menu; }
  std::vector<std::string> events_named(const std::string& name) {
    std::vector<std::string> out;
    const auto record = desktop.platform().window("main");  // held: the loop reads into it
    for (const auto& e : record->events) {
      // A string payload is returned as its bare text, because dump() would add quotes and break
      // the prefix checks on error messages. Other payloads are dumped, so an event without data
      // reads "null".
      if (e.event == name) out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
    }
    return out;
  }

  // Declared before app so that it is destroyed after it: members go in reverse order, and the
  // application's handle is released while the desktop still exists.
  SimDesktop desktop;
  std::shared_ptr<framework::App> app;
};

// The end of each expected menu. None of these lines says disabled, so the entries must stay
// usable when signed out too.
const std::vector<std::string> kTail = {"---",
                                        "item open_wexlor \"Open Wexlor\"",
                                        "item app_dashboard \"App Dashboard\"",
                                        "item check_updates \"Check for Updates\"",
                                        "---",
                                        "item quit \"Quit Wexlor\""};

std::vector<std::string> with_tail(std::vector<std::string> head) {
  head.insert(head.end(), kTail.begin(), kTail.end());
  return head;
}

TEST_F(TrayMenu, TheFirstMenuComesFromSetupWithTheHandlersInstalled) {
  auto record = tray().record("main");
  ASSERT_TRUE(record);
  // Exactly one: the start must set a complete menu once, not an empty one that is filled in
  // later.
  ASSERT_EQ(record->menus_set.size(), 1u);
  // Nothing is stored and nobody is signed in, so the defaults are checked and both submenus are
  // disabled. The one device is the sim's own, as this test sets none.
  EXPECT_EQ(
      lines(record->menu),
      with_tail({"sub microphones \"Microphone: Default\" disabled", "  [x] microphone_default \"System Default\"",
                 "  [ ] microphone_Sim Microphone \"Sim Microphone\"", "sub recording_mode \"Recording Mode\" disabled",
                 "  [x] recording_mode_toggle \"Toggle\"", "  [ ] recording_mode_push_to_talk \"Push-to-Talk\""}));
  EXPECT_EQ(record->tooltip, "Wexlor");
  EXPECT_TRUE(record->icon_is_template);
}

// Device names are not de-duplicated and a device named "default" shares the system default's id;
// neither may keep the application from starting, nor make a later change or rebuild fail.
TEST(TrayDevices, ADeviceNamedDefaultAndTwoOfOneNameStartAndWork) {
  // Not the fixture: the devices must be in place before start_app, and the fixture's SetUp would
  // already have started the application.
  SimDesktop desktop;
  desktop.platform().audio_input().set_devices({input("default"), input("USB"), input("USB")});
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  // A menu the tray refused made the setup fail: the process ended with 101 and had no tray item.
  EXPECT_EQ(desktop.platform().exit_status(), std::nullopt);
  auto& tray = desktop.platform().tray();
  ASSERT_TRUE(tray.record("main")) << "no tray item after the start";
  // The label tells the two microphone_default entries apart. With no selection stored, only the
  // system default is checked, not the device that shares its id.
  EXPECT_EQ(
      lines(tray.record("main")->menu),
      with_tail({"sub microphones \"Microphone: Default\" disabled", "  [x] microphone_default \"System Default\"",
                 "  [ ] microphone_default \"default\"", "  [ ] microphone_USB \"USB\"", "  [ ] microphone_USB \"USB\"",
                 "sub recording_mode \"Recording Mode\" disabled", "  [x] recording_mode_toggle \"Toggle\"",
                 "  [ ] recording_mode_push_to_talk \"Push-to-Talk\""}));

  app->try_state<auth::AuthState>()->set_tokens(signed_in_tokens());
  // The stored value is the device name, so the two devices called USB are one and the same
  // choice.
  ASSERT_TRUE(call_command(*app, "set_audio_device", {{"deviceName", "USB"}}));
  auto store = *app->stores().open(wexlor::vocabulary::settings::kStoreName);
  EXPECT_EQ(store->get("selected_microphone"), JsonValue("USB"));
  // Choosing the device named "default" selects the system default.
  ASSERT_TRUE(tray.activate_menu_item("main", "microphone_default"));
  desktop.platform().settle();
  // An absent key and a stored null both mean the system default, so value_or folds them together
  // before the comparison.
  EXPECT_EQ(store->get("selected_microphone").value_or(JsonValue(nullptr)), JsonValue(nullptr));

  // Plugged in later.
  desktop.platform().audio_input().set_devices({input("USB"), input("default"), input("default")});
  // Three entries now share the id microphone_default: the system default and two devices. The
  // rebuild must still succeed.
  EXPECT_TRUE(call_command(*app, "update_tray_menu"));
  auto chosen = call_command(*app, "set_audio_device", {{"deviceName", "USB"}});
  EXPECT_TRUE(chosen) << chosen.error_text();
  // No "disabled" at the end, as tokens are set by now. The new title shows that set_audio_device
  // refreshed the menu itself, since the last explicit rebuild came before it.
  EXPECT_EQ(lines(tray.record("main")->menu)[0], "sub microphones \"Microphone: USB\"");
}

TEST_F(TrayMenu, IsBuiltFromTheStoredSettingsTheDevicesAndTheSignedInState) {
  struct Case {
    const char* name;
    bool signed_in;
    std::vector<SimAudioDeviceSpec> devices;
    std::optional<JsonValue> microphone;  // stored selected_microphone (none: key absent)
    std::optional<JsonValue> mode;        // stored recording_mode
    bool listing_fails;
    std::vector<std::string> expected;
  };
  // The cases also pin down details their names leave out. The device without a name gets no
  // entry, so two devices give one line beside the system default. Modes are compared exactly:
  // "PUSH_TO_TALK" is a string but not a known mode, so neither is checked, while the non-string
  // true falls back to toggle.
  const std::vector<Case> cases = {
      {"signed out, selection listed, push to talk",
       false,
       {input("USB Mic"), input("Built-in")},
       JsonValue("Built-in"),
       JsonValue("push_to_talk"),
       false,
       with_tail({"sub microphones \"Microphone: Built-in\" disabled", "  [ ] microphone_default \"System Default\"",
                  "  [ ] microphone_USB Mic \"USB Mic\"", "  [x] microphone_Built-in \"Built-in\"",
                  "sub recording_mode \"Recording Mode\" disabled", "  [ ] recording_mode_toggle \"Toggle\"",
                  "  [x] recording_mode_push_to_talk \"Push-to-Talk\""})},
      {"signed in, no selection, mode key absent",
       true,
       {input("USB Mic")},
       std::nullopt,
       std::nullopt,
       false,
       with_tail({"sub microphones \"Microphone: Default\"", "  [x] microphone_default \"System Default\"",
                  "  [ ] microphone_USB Mic \"USB Mic\"", "sub recording_mode \"Recording Mode\"",
                  "  [x] recording_mode_toggle \"Toggle\"", "  [ ] recording_mode_push_to_talk \"Push-to-Talk\""})},
      {"no input devices: no microphone submenu",
       true,
       {},
       JsonValue("USB Mic"),
       JsonValue("toggle"),
       false,
       with_tail({"sub recording_mode \"Recording Mode\"", "  [x] recording_mode_toggle \"Toggle\"",
                  "  [ ] recording_mode_push_to_talk \"Push-to-Talk\""})},
      {"a failed listing counts as no devices",
       true,
       {input("USB Mic")},
       std::nullopt,
       std::nullopt,
       true,
       with_tail({"sub recording_mode \"Recording Mode\"", "  [x] recording_mode_toggle \"Toggle\"",
                  "  [ ] recording_mode_push_to_talk \"Push-to-Talk\""})},
      {"selected device missing: title keeps it, nothing checked; unknown mode checks neither",
       true,
       {input("USB Mic"), input(std::nullopt)},
       JsonValue("Gone Mic"),
       JsonValue("PUSH_TO_TALK"),
       false,
       with_tail({"sub microphones \"Microphone: Gone Mic\"", "  [ ] microphone_default \"System Default\"",
                  "  [ ] microphone_USB Mic \"USB Mic\"", "sub recording_mode \"Recording Mode\"",
                  "  [ ] recording_mode_toggle \"Toggle\"", "  [ ] recording_mode_push_to_talk \"Push-to-Talk\""})},
      {"non-string values mean no selection and toggle",
       false,
       {input("Mic")},
       JsonValue(7),
       JsonValue(true),
       false,
       with_tail({"sub microphones \"Microphone: Default\" disabled", "  [x] microphone_default \"System Default\"",
                  "  [ ] microphone_Mic \"Mic\"", "sub recording_mode \"Recording Mode\" disabled",
                  "  [x] recording_mode_toggle \"Toggle\"", "  [ ] recording_mode_push_to_talk \"Push-to-Talk\""})},
  };
  auto credentials = app->try_state<auth::AuthState>();
  ASSERT_TRUE(credentials);
  // All cases share one running application, so each pass sets or resets every input. Otherwise a
  // case would depend on the one before it.
  for (const auto& c : cases) {
    if (c.signed_in) {
      credentials->set_tokens(signed_in_tokens());
    } else {
      credentials->clear();
    }
    desktop.platform().audio_input().set_devices(c.devices);
    // std::nullopt switches the failure off again for later cases. In the failing case a device is
    // still set, so the missing submenu comes from the failed listing and not from an empty list.
    desktop.platform().audio_input().fail_listing(c.listing_fails ? std::optional<std::string>("no host")
                                                                  : std::nullopt);
    // Removing first is what makes "key absent" true. Without it the second case would still find
    // "Built-in" from the first and show that in its title.
    store()->remove("selected_microphone");
    store()->remove("recording_mode");
    if (c.microphone) store()->set("selected_microphone", *c.microphone);
    if (c.mode) store()->set("recording_mode", *c.mode);

    // Rebuild only after all inputs are in place, so that the compared menu reflects the whole
    // case.
    auto reply = call_command(*app, "update_tray_menu");
    ASSERT_TRUE(reply) << c.name << ": " << reply.error_text();
    EXPECT_EQ(*reply, JsonValue(nullptr));
    EXPECT_EQ(lines(shown_menu()), c.expected) << c.name;
  }
  EXPECT_THAT(desktop.log_text(), HasSubstr("Tray menu updated successfully"));
}

TEST_F(TrayMenu, CredentialChangesRebuildTheMenu) {
  // The start has already set a menu, so only growth beyond this count shows a rebuild. The exact
  // number of rebuilds is left open.
  const auto before = tray().record("main")->menus_set.size();
  // No update_tray_menu in this test: the credential commands have to bring about the rebuild
  // themselves.
  ASSERT_TRUE(call_command(*app, "set_mcp_credentials",
                           {{"accessToken", "t"}, {"userId", "u"}, {"businessDomain", "acme"}, {"businessId", "b"}}));
  auto record = tray().record("main");
  ASSERT_GT(record->menus_set.size(), before);
  // Asks about an entry inside a submenu. The entry is never marked disabled itself, so the answer
  // follows the submenu's state, which depends on being signed in.
  EXPECT_TRUE(record->menu.can_activate("recording_mode_push_to_talk"));
  ASSERT_TRUE(call_command(*app, "clear_auth"));
  EXPECT_FALSE(shown_menu().can_activate("recording_mode_push_to_talk"));
}

TEST_F(TrayMenu, WithoutATrayItemTheRebuildPassesAndSaysSo) {
  ASSERT_TRUE(tray().remove("main"));
  // A missing tray item is not an error for the caller; the log line is the only trace of it.
  EXPECT_TRUE(call_command(*app, "update_tray_menu"));
  EXPECT_THAT(desktop.log_text(), HasSubstr("Tray icon not found"));
}

TEST_F(TrayMenu, MenuItemsAndIconEventsDoWhatTheyName) {
  // Sign in and rebuild first, because the microphone and mode entries cannot be activated while
  // their submenus are disabled.
  app->try_state<auth::AuthState>()->set_tokens(signed_in_tokens());
  ASSERT_TRUE(call_command(*app, "update_tray_menu"));
  auto main = app->get_window("main");
  auto dashboard = app->get_window("dashboard");
  ASSERT_TRUE(main);

  (void)main->hide();
  ASSERT_TRUE(tray().activate_menu_item("main", "open_wexlor"));
  desktop.platform().settle();
  EXPECT_TRUE(desktop.platform().window("main")->visible);
  EXPECT_THAT(desktop.log_text(), HasSubstr("Tray menu event: open_wexlor"));

  ASSERT_TRUE(tray().activate_menu_item("main", "check_updates"));
  desktop.platform().settle();
  // Comparing the whole list also catches a second event; one click must send exactly one, with a
  // null payload.
  EXPECT_EQ(events_named("tray-check-updates"), std::vector<std::string>{"null"});

  // Icon: only a released left click shows main.
  struct IconCase {
    framework::TrayIconEvent::Kind kind;
    framework::MouseButton button;
    framework::MouseButtonState state;
    bool shows;
  };
  using K = framework::TrayIconEvent::Kind;
  using B = framework::MouseButton;
  using S = framework::MouseButtonState;
  // Each of the first six differs from the showing event in one field: the first in state, the
  // second in button, the other four in kind. The last entry proves that the handler does react,
  // so the hidden results mean something.
  const IconCase icon_cases[] = {{K::Click, B::Left, S::Down, false},     {K::Click, B::Right, S::Up, false},
                                 {K::DoubleClick, B::Left, S::Up, false}, {K::Enter, B::Left, S::Up, false},
                                 {K::Move, B::Left, S::Up, false},        {K::Leave, B::Left, S::Up, false},
                                 {K::Click, B::Left, S::Up, true}};
  for (const auto& c : icon_cases) {
    (void)main->hide();
    // Let the hide take effect before the event, so that a window left visible by an earlier step
    // is not taken for this event's result.
    desktop.platform().settle();
    framework::TrayIconEvent e;
    e.kind = c.kind;
    e.button = c.button;
    e.state = c.state;
    ASSERT_TRUE(tray().icon_event("main", e));
    desktop.platform().settle();
    EXPECT_EQ(desktop.platform().window("main")->visible, c.shows) << static_cast<int>(c.kind);
  }

  // Microphone and mode items change the settings through their tasks.
  desktop.platform().audio_input().set_devices({input("USB Mic")});
  ASSERT_TRUE(call_command(*app, "update_tray_menu"));
  ASSERT_TRUE(tray().activate_menu_item("main", "microphone_USB Mic"));
  desktop.platform().settle();
  EXPECT_EQ(store()->get("selected_microphone"), JsonValue("USB Mic"));
  EXPECT_THAT(desktop.log_text(), HasSubstr("Microphone changed from tray to: USB Mic"));
  // The title changed without an update command from the test, so choosing a device rebuilds the
  // menu too.
  EXPECT_EQ(lines(shown_menu())[0], "sub microphones \"Microphone: USB Mic\"");

  ASSERT_TRUE(tray().activate_menu_item("main", "microphone_default"));
  desktop.platform().settle();
  EXPECT_EQ(store()->get("selected_microphone").value_or(JsonValue(nullptr)), JsonValue(nullptr));
  EXPECT_THAT(desktop.log_text(), HasSubstr("Microphone changed from tray to: System Default"));

  ASSERT_TRUE(tray().activate_menu_item("main", "recording_mode_push_to_talk"));
  desktop.platform().settle();
  EXPECT_EQ(store()->get("recording_mode"), JsonValue("push_to_talk"));
  // A mode change has to land in three places: the stored text, the running state and the menu's
  // check mark.
  EXPECT_EQ(app->try_state<wexlor::state::AppState>()->recording_mode->get(), wexlor::state::RecordingMode::PushToTalk);
  // One event in all, although two microphone changes came before: on the main window only the
  // mode change sends settings-changed.
  EXPECT_EQ(events_named("settings-changed"), std::vector<std::string>{"null"});
  EXPECT_TRUE(shown_menu().find("recording_mode_push_to_talk")->checked);

  if (dashboard) {
    (void)dashboard->hide();
    ASSERT_TRUE(tray().activate_menu_item("main", "app_dashboard"));
    desktop.platform().settle();
    EXPECT_TRUE(desktop.platform().window("dashboard")->visible);
  }

  // Kept last because it asks the application to end; the steps above need it running.
  ASSERT_TRUE(tray().activate_menu_item("main", "quit"));
  desktop.platform().settle();
  EXPECT_EQ(desktop.platform().quit_status(), std::optional<int>(0));
}

// The same fixture with files held in memory, which lets a test make writes fail on demand.
class TrayOnFailingDisk : public TrayMenu {
 protected:
  // Static because it runs as the base constructor's argument, before any part of the object
  // exists.
  static framework::sim::Options memory() {
    framework::sim::Options o;
    o.memory_files = true;
    return o;
  }
  TrayOnFailingDisk() : TrayMenu(memory()) {}
};

TEST_F(TrayOnFailingDisk, FailedChangesReachThePagesAsTrayActionErrors) {
  app->try_state<auth::AuthState>()->set_tokens(signed_in_tokens());
  desktop.platform().audio_input().set_devices({input("USB Mic")});
  ASSERT_TRUE(call_command(*app, "update_tray_menu"));
  // Switched on only now, so the start, the sign-in and the rebuild all work normally and just the
  // three changes below meet the failure.
  desktop.platform().memory_files()->fail_writes(true);

  ASSERT_TRUE(tray().activate_menu_item("main", "microphone_USB Mic"));
  // Settling after each activation keeps the error events in the order of the clicks, which the
  // indexes below rely on.
  desktop.platform().settle();
  ASSERT_TRUE(tray().activate_menu_item("main", "microphone_default"));
  desktop.platform().settle();
  ASSERT_TRUE(tray().activate_menu_item("main", "recording_mode_push_to_talk"));
  desktop.platform().settle();

  const auto errors = events_named("tray-action-error");
  // One event for each failed change, no more and no fewer.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Failed to change microphone: "));
  EXPECT_THAT(errors[1], ::testing::StartsWith("Failed to change microphone: "));
  EXPECT_THAT(errors[2], ::testing::StartsWith("Failed to change recording mode: "));
  for (const auto& e : errors) EXPECT_GT(e.size(), std::string("Failed to change microphone: ").size()) << e;
  const auto log = desktop.log_text();
  EXPECT_THAT(log, HasSubstr("Failed to set microphone from tray: "));
  // Pages get the same prefix for both microphone failures; only the log tells choosing a device
  // from going back to the default.
  EXPECT_THAT(log, HasSubstr("Failed to set default microphone from tray: "));
  EXPECT_THAT(log, HasSubstr("Failed to save recording mode from tray: "));
  // A mode that could not be saved must not be announced as changed.
  EXPECT_TRUE(events_named("settings-changed").empty());
}

}  // namespace tray_test
