// The whole application of a development build on the linux backend, used as a person uses it:
// through its tray menu, read and clicked over the session bus as a status-notifier host does
// (fake_status_watcher.py stands in for the panel), and through its windows with pointer and key
// events (xdotool). The workspace and update host stand-ins of wexlor-dev-services serve on ports
// of their own, handed to the application through WEXLOR_URL and WEXLOR_UPDATE_ENDPOINT, so
// other suites running at once never meet them. Checked:
//   * "App Dashboard" shows the dashboard window;
//   * a recording mode chosen on the dashboard page moves the tray's check mark, and one chosen in
//     the tray moves the page's;
//   * a name typed into the workspace page signs the user in: the dashboard drops its banner and
//     the tray's submenus become usable;
//   * Tab reaches the dashboard's controls in the order they are drawn; the microphone picker
//     opens from the keyboard and Escape closes it;
//   * "Check for Updates" on the page and in the tray opens the update dialog with the version the
//     update host publishes.
// The dashboard is photographed signed out, signed in and with the update dialog; the pictures
// stay in dashboard-shots/. Runs under tests/desktop/rig.sh with RIG_KEYRING=1.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/files.hpp"
#include "child_process.hpp"
#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "support/app_driver.hpp"
#include "support/app_tests.hpp"
#include "support/page_photo.hpp"
#include "support/page_script.hpp"
#include "support/view_place.hpp"
#include "web_window.hpp"

// Last: the X headers it pulls in define macros (None, Bool) that the headers above use as names.
#include <gdk/gdkx.h>

namespace {

using namespace std::chrono_literals;
using framework::JsonValue;
using wexlor::desktop::ChildProcess;
using wexlor::desktop::eventually;
using wexlor::desktop::g_app;
using wexlor::desktop::on_main;
using wexlor::desktop::page_shows;
using wexlor::desktop::page_value;
using wexlor::desktop::view_place;
using wexlor::testing::read_file;
using wexlor::testing::write_file;

// Published by the test's update host; any version above the running one is offered.
constexpr const char* kPublishedVersion = "99.0.0";
const std::filesystem::path kShots(WEXLOR_DASHBOARD_SHOTS_DIR);

std::filesystem::path g_folder;  // the test's own files, inside the rig's folder
std::unique_ptr<ChildProcess> g_watcher;
std::unique_ptr<ChildProcess> g_services;

// ---- the pages ------------------------------------------------------------------------------

JsonValue dashboard(const std::string& body) { return page_value(*g_app, "dashboard", body); }

bool dashboard_shows(const std::string& text) { return page_shows(*g_app, "dashboard", text); }

JsonValue stored_settings() { return dashboard("return await window.__WEXLOR__.invoke('get_settings', {});"); }

// The text of the recording-mode item the page marks as chosen.
JsonValue page_mode() {
  return dashboard(
      "const r = document.querySelector('[role=radio][aria-checked=true]'); return r ? r.textContent : null;");
}

bool window_visible(const std::string& label) {
  return on_main(*g_app, [&] {
    auto window = g_app->get_window(label);
    if (!window) return false;
    auto visible = window->is_visible();
    return visible && *visible;
  });
}

// ---- pointer and keys, as a person gives them -------------------------------------------------

bool xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()) == 0; }

// Clicks the middle of the element `find` (a script expression) in the dashboard with the
// pointer, after bringing the window to the top. False when the element or the window is not there.
bool click_in_dashboard(const std::string& find) {
  const JsonValue centre = dashboard("const e = " + find +
                                     "; if (!e) return null; e.scrollIntoView({block: 'center'}); "
                                     "const r = e.getBoundingClientRect(); "
                                     "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  auto place = view_place(*g_app, "dashboard");
  if (!centre.is_array() || !place) return false;
  const int x = place->x + centre[0].get<int>();
  const int y = place->y + centre[1].get<int>();
  return xdotool("windowraise " + std::to_string(place->xid)) &&
         xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

std::string by_text(const std::string& selector, const std::string& text) {
  return "[...document.querySelectorAll(" + JsonValue(selector).dump() +
         ")].find((e) => e.textContent.trim() === " + JsonValue(text).dump() + ")";
}

// ---- the tray, as a status-notifier host sees it ------------------------------------------------

struct MenuNode {
  int id = 0;
  std::string label;
  int toggle_state = -1;
  bool enabled = true;
  std::vector<MenuNode> children;
};

MenuNode read_node(GVariant* node) {
  MenuNode out;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &out.id, &props, &children);
  GVariantIter iter;
  g_variant_iter_init(&iter, props);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    const std::string name = key;
    if (name == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      out.label = g_variant_get_string(value, nullptr);
    } else if (name == "toggle-state" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
      out.toggle_state = g_variant_get_int32(value);
    } else if (name == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      out.enabled = g_variant_get_boolean(value) != FALSE;
    }
    g_variant_unref(value);
  }
  const gsize count = g_variant_n_children(children);
  for (gsize i = 0; i < count; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    out.children.push_back(read_node(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

const MenuNode* find_item(const MenuNode& node, const std::string& label) {
  if (node.label == label) return &node;
  for (const auto& child : node.children) {
    if (const auto* found = find_item(child, label)) return found;
  }
  return nullptr;
}

// The application's item on a connection of the host's own, found through what the watcher saw
// register.
class TrayHost {
 public:
  bool connect() {
    const auto report = g_folder / "watcher.json";
    if (!eventually([&] { return std::filesystem::exists(report); }, 30s)) return false;
    auto seen = JsonValue::parse(read_file(report), nullptr, false);
    if (seen.is_discarded() || !seen.contains("service") || !seen["properties"].contains("Menu")) return false;
    service_ = seen["service"].get<std::string>();
    menu_path_ = seen["properties"]["Menu"].get<std::string>();
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      g_clear_error(&error);
      return false;
    }
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
    return bus_ != nullptr;
  }

  std::optional<MenuNode> layout() const {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, service_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(iias)", 0, -1, nullptr), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      g_clear_error(&error);
      return std::nullopt;
    }
    GVariant* root = g_variant_get_child_value(reply, 1);
    MenuNode menu = read_node(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return menu;
  }

  // The item's check mark: 1 checked, 0 not, -1 no such item or no menu.
  int toggle_state(const std::string& label) const {
    auto menu = layout();
    const MenuNode* item = menu ? find_item(*menu, label) : nullptr;
    return item ? item->toggle_state : -1;
  }

  std::optional<bool> enabled(const std::string& label) const {
    auto menu = layout();
    const MenuNode* item = menu ? find_item(*menu, label) : nullptr;
    if (!item) return std::nullopt;
    return item->enabled;
  }

  // Clicks the item with this label as a panel does.
  bool click(const std::string& label) const {
    auto menu = layout();
    const MenuNode* item = menu ? find_item(*menu, label) : nullptr;
    if (!item) return false;
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, service_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", item->id, "clicked", g_variant_new_int32(0), 0U), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      g_clear_error(&error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  std::string service_;
  std::string menu_path_;
};

TrayHost g_tray;

class AppThroughTheTray : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tray_ready_ = g_tray.connect();
    page_ready_ = eventually([] { return dashboard_shows("Reset Options"); }, 40s);
  }
  void SetUp() override {
    ASSERT_TRUE(tray_ready_) << "no tray item registered with the watcher: " << read_file(g_folder / "watcher.log");
    ASSERT_TRUE(page_ready_) << "the dashboard page never drew its panel";
  }
  static inline bool tray_ready_ = false;
  static inline bool page_ready_ = false;
};

void expect_photo(const std::string& name) {
  std::this_thread::sleep_for(700ms);  // toasts and the dialog's fade-in settle
  EXPECT_EQ(wexlor::desktop::photograph_page(*g_app, "dashboard", kShots / name), (std::pair<int, int>{900, 700}))
      << name;
}

TEST_F(AppThroughTheTray, AppDashboardInTheTrayShowsTheDashboardWindow) {
  ASSERT_FALSE(window_visible("dashboard")) << "the dashboard is hidden at start";
  ASSERT_TRUE(g_tray.click("App Dashboard"));
  EXPECT_TRUE(eventually([] { return window_visible("dashboard"); })) << "the window was not shown";
  EXPECT_TRUE(eventually([] { return view_place(*g_app, "dashboard").has_value(); })) << "the window was not mapped";
  EXPECT_TRUE(dashboard_shows("Enable WexlorKuv AI in your Wexlor workspace settings to access voice features."));
  expect_photo("app-signed-out.png");
}

TEST_F(AppThroughTheTray, TheTraysModeItemFollowsTheModeChosenOnThePage) {
  ASSERT_EQ(g_tray.toggle_state("Toggle"), 1);
  ASSERT_EQ(g_tray.toggle_state("Push-to-Talk"), 0);
  ASSERT_TRUE(click_in_dashboard(by_text("[role=radio]", "Push to Talk")));
  EXPECT_TRUE(eventually([] { return stored_settings()["recording_mode"] == "push_to_talk"; }));
  EXPECT_TRUE(eventually([] { return g_tray.toggle_state("Push-to-Talk") == 1; })) << "the tray did not follow";
  EXPECT_EQ(g_tray.toggle_state("Toggle"), 0);
}

TEST_F(AppThroughTheTray, SigningInOnTheWorkspacePageReachesTheDashboardAndTheTray) {
  ASSERT_EQ(g_tray.enabled("Recording Mode"), std::optional<bool>(false)) << "greyed out while signed out";
  ASSERT_TRUE(eventually([] { return view_place(*g_app, "main").has_value(); })) << "the workspace window is not shown";
  ASSERT_TRUE(
      eventually([] { return page_value(*g_app, "main", "return !!document.querySelector('#name');") == true; }, 30s))
      << "the workspace page did not load";
  // The form's one field is reached with Tab (a name typed before is selected and replaced);
  // Return sends it.
  const auto signed_in = [] {
    const JsonValue tokens = dashboard("return await window.__WEXLOR__.invoke('get_auth_tokens', {});");
    return tokens.is_object() && tokens.value("access_token", JsonValue()).is_string();
  };
  const std::string main_window = std::to_string(view_place(*g_app, "main")->xid);
  for (int attempt = 0; attempt < 5 && !signed_in(); ++attempt) {
    xdotool("windowraise " + main_window);
    xdotool("windowfocus --sync " + main_window);
    xdotool("key Tab ctrl+a");
    xdotool("type --delay 30 'Ada Lovelace'");
    xdotool("key Return");
    eventually(signed_in, 5s);
  }
  ASSERT_TRUE(signed_in()) << "the workspace page did not hand credentials over";

  EXPECT_TRUE(eventually([] { return !dashboard_shows("Enable WexlorKuv AI"); })) << "the banner stays";
  EXPECT_TRUE(eventually([] { return g_tray.enabled("Recording Mode") == std::optional<bool>(true); }));
  EXPECT_TRUE(eventually([] { return g_tray.enabled("Microphone: Default") == std::optional<bool>(true); }));

  // Now usable, the tray's mode item moves the page's choice the other way.
  ASSERT_EQ(page_mode(), "Push to Talk");
  ASSERT_TRUE(g_tray.click("Toggle"));
  EXPECT_TRUE(eventually([] { return page_mode() == "Toggle"; })) << "the page did not follow the tray";
  EXPECT_EQ(stored_settings()["recording_mode"], "toggle");
  EXPECT_EQ(g_tray.toggle_state("Toggle"), 1);

  ASSERT_TRUE(eventually([] { return view_place(*g_app, "dashboard").has_value(); }));
  xdotool("windowraise " + std::to_string(view_place(*g_app, "dashboard")->xid));
  expect_photo("app-signed-in.png");
}

// What the keyboard focus is on, named as a person reads it.
JsonValue focused_control() {
  return dashboard(
      "const e = document.activeElement; if (!e || e === document.body) return null; "
      "return e.getAttribute('aria-label') || e.labels?.[0]?.textContent || e.getAttribute('placeholder') || "
      "e.textContent.trim() || e.tagName;");
}

bool press(const std::string& keys) {
  const bool sent = xdotool("key --delay 60 " + keys);
  std::this_thread::sleep_for(150ms);
  return sent;
}

// Presses a key that moves the focus and answers where the focus went (on a loaded machine the
// key may reach the page a moment after the press).
JsonValue focus_after(const std::string& key) {
  const JsonValue before = focused_control();
  press(key);
  JsonValue now = focused_control();
  eventually(
      [&] {
        now = focused_control();
        return now != before;
      },
      3s);
  return now;
}

TEST_F(AppThroughTheTray, TheKeyboardReachesTheControlsInOrderAndEscapeClosesThePicker) {
  auto place = view_place(*g_app, "dashboard");
  ASSERT_TRUE(place);
  dashboard("document.activeElement?.blur(); window.scrollTo(0, 0); return true;");
  xdotool("windowraise " + std::to_string(place->xid));
  ASSERT_TRUE(xdotool("windowfocus --sync " + std::to_string(place->xid)));
  std::vector<JsonValue> reached;
  for (int i = 0; i < 7; ++i) reached.push_back(focus_after("Tab"));
  EXPECT_EQ(JsonValue(reached), JsonValue::array({"Toggle", "Change hotkey", "Microphone", "Launch at Startup",
                                                  "Check for Updates", "Reset", "Reset App Data"}));

  // Back to the picker: Return opens it with the search field focused, the arrows move through
  // the list, Escape closes it and gives the focus back to the picker.
  std::vector<JsonValue> back;
  for (int i = 0; i < 4; ++i) back.push_back(focus_after("shift+Tab"));
  ASSERT_EQ(JsonValue(back), JsonValue::array({"Reset", "Check for Updates", "Launch at Startup", "Microphone"}));
  press("Return");
  // The search field is named by its placeholder without the trailing dots.
  EXPECT_TRUE(eventually([] { return focused_control() == "Search microphone"; }, 5s)) << focused_control();
  press("Down Up");
  press("Escape");
  EXPECT_TRUE(
      eventually([] { return dashboard("return document.querySelectorAll('[role=option]').length;") == 0; }, 5s))
      << "the picker stays open";
  EXPECT_TRUE(eventually([] { return focused_control() == "Microphone"; }, 3s)) << focused_control();
  EXPECT_EQ(stored_settings()["selected_microphone"], nullptr) << "Escape chose nothing";
}

bool update_dialog_up() {
  return dashboard("const d = document.querySelector('[role=dialog]'); return d ? d.innerText : null;")
             .dump()
             .find(std::string("v") + kPublishedVersion) != std::string::npos;
}

TEST_F(AppThroughTheTray, CheckForUpdatesOnThePageOpensTheUpdateDialog) {
  ASSERT_FALSE(update_dialog_up());
  ASSERT_TRUE(click_in_dashboard(by_text("button", "Check for Updates")));
  EXPECT_TRUE(eventually(update_dialog_up)) << "no update dialog offering v" << kPublishedVersion;
  EXPECT_TRUE(dashboard_shows("A new version is ready to install"));
  expect_photo("app-update-dialog.png");
  // An offered update stays offered: Escape does not put the dialog away.
  press("Escape");
  EXPECT_TRUE(update_dialog_up());
}

TEST_F(AppThroughTheTray, CheckForUpdatesInTheTrayOpensTheDialogInTheDashboard) {
  // The dialog stays once it is up; a fresh page and a hidden window start this one over.
  ASSERT_TRUE(on_main(*g_app, [] { return g_app->get_window("dashboard")->hide().ok(); }));
  dashboard("location.reload(); return true;");
  ASSERT_TRUE(eventually([] { return dashboard_shows("Reset Options") && !update_dialog_up(); }, 30s));
  ASSERT_FALSE(window_visible("dashboard"));

  // The reloaded page listens for the tray's item only once its subscription has been answered,
  // after it has drawn itself: a click before that reaches no listener, as one during a page load
  // would. So the item is clicked again until a check is heard.
  bool up = false;
  for (int click = 0; click < 6 && !up; ++click) {
    ASSERT_TRUE(g_tray.click("Check for Updates"));
    up = eventually(update_dialog_up, 5s);
  }
  EXPECT_TRUE(up) << "no update dialog offering v" << kPublishedVersion;
  EXPECT_TRUE(eventually([] { return window_visible("dashboard"); })) << "the dialog's window was not shown";
}

// The stand-ins, started before the application so that its tray finds the watcher and its
// windows find their pages; stopped after the last test.
class StandIns : public ::testing::Environment {
 public:
  void TearDown() override {
    if (g_services) g_services->stop();
    if (g_watcher) g_watcher->stop();
  }
};

std::optional<std::string> announced(ChildProcess& services, const std::string& name) {
  auto line = services.wait_line([&](const std::string& l) { return l.starts_with(name + ": http://"); }, 20s);
  if (!line) return std::nullopt;
  return line->substr(name.size() + 2);
}

bool start_stand_ins() {
  const char* root = std::getenv("RIG_ROOT");
  const char* data = std::getenv("XDG_DATA_HOME");
  if (root == nullptr || data == nullptr) {
    std::fprintf(stderr, "run this inside tests/desktop/rig.sh\n");
    return false;
  }
  g_folder = std::filesystem::path(root) / "app-tray";
  std::filesystem::create_directories(g_folder / "updates");

  const auto report = g_folder / "watcher.json";
  g_watcher = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/bin/sh", "-c", "exec /usr/bin/python3 \"$0\" \"$1\" 2>\"$2\"", WEXLOR_FAKE_WATCHER,
                               report.string(), (g_folder / "watcher.log").string()});
  if (!eventually([&] { return std::filesystem::exists(report.string() + ".ready"); }, 10s)) {
    std::fprintf(stderr, "the watcher did not take its name: %s\n", read_file(g_folder / "watcher.log").c_str());
    return false;
  }

  g_services = std::make_unique<ChildProcess>(
      std::vector<std::string>{WEXLOR_DEV_SERVICES, "--only=workspace,update-host", "--free-ports=yes",
                               "--update-host-folder=" + (g_folder / "updates").string()});
  const auto workspace = announced(*g_services, "workspace");
  const auto update_host = announced(*g_services, "update-host");
  if (!workspace || !update_host) {
    std::fprintf(stderr, "the stand-ins did not announce themselves\n");
    return false;
  }

  struct utsname machine {};
  ::uname(&machine);
  JsonValue manifest = {
      {"version", kPublishedVersion},
      {"notes", "Faster start-up."},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms",
       {{std::string("linux-") + machine.machine,
         {{"url", *update_host + "/wexlor-" + kPublishedVersion + ".tar.gz"}, {"signature", "unchecked here"}}}}}};
  write_file(g_folder / "updates" / "latest.json", manifest.dump());

  ::setenv("WEXLOR_URL", (*workspace + "/").c_str(), 1);
  ::setenv("WEXLOR_UPDATE_ENDPOINT", (*update_host + "/latest.json").c_str(), 1);
  // Signed out, onboarding done (the workspace window comes first), no automatic update check.
  write_file(std::filesystem::path(data) / wexlor::config::kIdentifier / "settings",
             R"({"onboarding_completed":true,"check_updates_automatically":false})");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::AddGlobalTestEnvironment(new StandIns);
  if (!start_stand_ins()) return 1;
  wexlor::desktop::run_app_tests(argc, argv);
}
