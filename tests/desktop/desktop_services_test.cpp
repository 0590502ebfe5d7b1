// The linux backend's tray, floating panels, single instance and launch at login on a real
// (headless) X server and session bus. Runs under tests/desktop/rig.sh.
//
// The binary doubles as the second launch of the single-instance test:
//   desktop_services_tests --second-launch ARGS...   claims the instance and exits with 0 when it
//   handed over to a running one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libayatana-appindicator/app-indicator.h>
#include <nlohmann/json.hpp>

#include "assets/tray_icon.hpp"
#include "framework/platform.hpp"
#include "web_window.hpp"

// From gdk/gdkx.h, whose X11 macros (None, Bool, ...) collide with the test framework's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

#include "../support/files.hpp"
#include "framework/autostart.hpp"
#include "framework/image.hpp"
#include "framework/menu.hpp"
#include "framework/panels.hpp"
#include "framework/paths.hpp"
#include "framework/single_instance.hpp"
#include "framework/tray.hpp"
#include "support/pump.hpp"
#include "support/test_platform.hpp"

namespace {

using wexlor::desktop::pump_for;
using wexlor::desktop::pump_once;
using wexlor::desktop::pump_until;
using wexlor::testing::read_file;
using wexlor::testing::write_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using framework::Platform;

// Checks a single Platform, built once and shared by the whole suite, from the outside: xprop and
// xdotool look at its windows, a re-executed copy of this binary plays the second launch, the file
// system shows the autostart entry and icon files, and a Python child reads the tray over D-Bus.
// Tests that depend on the toolkit's loop turn it themselves through pump_until, since the main
// thread runs both. What a test leaves in the platform stays for the next one, so tray items are
// removed at the end of each tray test and the instance claim is made in one test alone.
constexpr const char* kIdentifier = "com.wexlor.desktop-services-test";

// Both the suite and second_launch() build their platform here, so the two processes carry the
// same identifier.
std::unique_ptr<Platform> make_platform() {
  return wexlor::desktop::make_test_platform(kIdentifier, "Wexlor services test");
}

// Runs the command through the shell and returns its stdout with the trailing newline kept. The
// exit status is dropped, and a pipe that cannot be opened gives the same empty string as a
// command that prints nothing, so callers judge by the text. The call blocks, and the toolkit's
// loop does not turn meanwhile.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

// The mask drops the file type bits, so a directory stat'ed as 040700 comes back as 0700. A path
// that cannot be read gives 0, which matches none of the modes expected here.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Matches names that start with "tray-": rfind with position 0 can only find the prefix at the
// very start. The order of the result is whatever the directory yields, so callers check the size
// before using an element.
std::vector<fs::path> tray_icon_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("tray-", 0) == 0) files.push_back(entry.path());
  }
  return files;
}

// The platform is released from its unique_ptr and not deleted by the fixture, so it lives until
// the process ends and its state carries over from test to test.
class DesktopServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform_ = make_platform().release(); }
  static Platform& platform() { return *platform_; }
  static Platform* platform_;
};

Platform* DesktopServices::platform_ = nullptr;

// Two windows are made from the same description and only one is converted. Each property must be
// present on the panel and absent from the plain window, which shows that it comes from convert()
// and not from the window manager's treatment of every window.
TEST_F(DesktopServices, APanelFloatsOnEveryWorkspaceWithoutTakingTheFocus) {
  auto make = [](const std::string& label) {
    framework::WindowDescription d;
    d.label = label;
    d.url = framework::WebviewUrl::external("about:blank");
    d.size = {120, 50};
    // Created hidden so that convert() runs before the window is first shown.
    d.visible = false;
    auto window = platform().windows().create(d);
    // EXPECT rather than ASSERT: a fatal assertion returns void, which a lambda with a return
    // value cannot do. The null it returns on failure is caught by the ASSERT_TRUE after both
    // calls.
    EXPECT_TRUE(window.ok()) << window.error_text();
    return window.ok() ? *window : nullptr;
  };
  auto panel = make("panel");
  auto plain = make("plain");
  ASSERT_TRUE(panel && plain);
  ASSERT_TRUE(platform().panels().convert(*panel).ok());
  ASSERT_TRUE(panel->show().ok());
  ASSERT_TRUE(plain->show().ok());

  // Gives the id in decimal, the form xdotool prints and xprop accepts. The widget has a GDK
  // window only once it is realised, so this is called after the wait for mapping.
  auto xid_of = [](const std::shared_ptr<framework::Window>& window) {
    auto gtk = std::dynamic_pointer_cast<framework::linux_backend::GtkWebWindow>(window);
    GtkWidget* widget = GTK_WIDGET(gtk->gtk_window());
    return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(widget)));
  };
  auto mapped = [](const std::shared_ptr<framework::Window>& window) {
    auto gtk = std::dynamic_pointer_cast<framework::linux_backend::GtkWebWindow>(window);
    return gtk_widget_get_mapped(GTK_WIDGET(gtk->gtk_window())) != FALSE;
  };
  ASSERT_TRUE(pump_until([&] { return mapped(panel) && mapped(plain); }));
  // xprop is another X client and sees only what the server has processed, so requests still
  // buffered here must be through before it is started.
  gdk_display_sync(gdk_display_get_default());

  const std::string query = " _NET_WM_STATE _NET_WM_WINDOW_TYPE _NET_WM_DESKTOP WM_HINTS";
  const std::string panel_props = run_command("xprop -id " + xid_of(panel) + query);
  const std::string plain_props = run_command("xprop -id " + xid_of(plain) + query);
  // 4294967295 is 0xFFFFFFFF, the desktop number that stands for all desktops. The "accepts input"
  // line is xprop's rendering of WM_HINTS.
  for (const char* expected :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
        "_NET_WM_WINDOW_TYPE_UTILITY", "Client accepts input or input focus: False",
        "_NET_WM_DESKTOP(CARDINAL) = 4294967295"}) {
    EXPECT_NE(panel_props.find(expected), std::string::npos) << expected << " missing in:\n" << panel_props;
    EXPECT_EQ(plain_props.find(expected), std::string::npos) << expected << " on an ordinary window:\n" << plain_props;
  }
  EXPECT_NE(plain_props.find("_NET_WM_WINDOW_TYPE_NORMAL"), std::string::npos) << plain_props;

  // Showing the panel did not take the keyboard away from the window that had it.
  ASSERT_TRUE(plain->set_focus().ok());
  // Comparing the position with 0 accepts the newline that follows the id in the output.
  ASSERT_TRUE(pump_until([&] { return run_command("xdotool getwindowfocus").find(xid_of(plain)) == 0; }, 5s));
  ASSERT_TRUE(panel->hide().ok());
  ASSERT_TRUE(panel->show().ok());
  // The predicate is never true, so this turns the loop for the full 300 ms and gives a wrongly
  // moved focus time to show up before the check.
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(run_command("xdotool getwindowfocus"), xid_of(plain) + "\n");

  (void)panel->destroy();
  (void)plain->destroy();
  // The shared pointer still keeps the destroyed window's object alive, so this call is valid and
  // has to answer with an error.
  EXPECT_FALSE(platform().panels().convert(*panel).ok());
}

TEST_F(DesktopServices, ASecondProcessHandsItsLaunchToTheFirst) {
  // The handler may run on a thread other than this one, so the list is guarded and its arrival is
  // signalled.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<framework::SecondLaunch> launches;
  auto role = platform().single_instance().claim([&](framework::SecondLaunch launch) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(launch));
    arrived.notify_all();
  });
  ASSERT_TRUE(role.ok()) << role.error_text();
  ASSERT_EQ(*role, framework::InstanceRole::Primary);

  auto runtime_dir = platform().paths().runtime_dir();
  ASSERT_TRUE(runtime_dir.ok());
  EXPECT_TRUE(fs::is_socket(*runtime_dir / "instance.sock"));
  EXPECT_EQ(mode_of(*runtime_dir), 0700u);

  // A folder other than this process's own, so that the directory check below can only pass if the
  // child's working directory was sent across. The pid keeps parallel runs apart.
  const fs::path elsewhere = fs::temp_directory_path() / ("wexlor-second-launch-" + std::to_string(::getpid()));
  fs::create_directories(elsewhere);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through exec or _exit, so the test framework's inherited buffers and
  // exit handlers do not run a second time. Codes 20 and 21 mark a failed chdir or exec and stay
  // clear of the 0, 3 and 4 of second_launch().
  if (child == 0) {
    if (::chdir(elsewhere.c_str()) != 0) ::_exit(20);
    ::execl("/proc/self/exe", "desktop_services_tests", "--second-launch", "alpha", "two words", nullptr);
    ::_exit(21);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second launch did not hand over";

  // Neither this wait nor the waitpid above turns the toolkit's loop, so the launch has to be
  // delivered without the main thread's help.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return !launches.empty(); }));
  // The program name is left out of the arguments, and "two words" must arrive as one element, not
  // split at the space.
  EXPECT_EQ(launches[0].arguments, (std::vector<std::string>{"--second-launch", "alpha", "two words"}));
  EXPECT_EQ(launches[0].working_directory, elsewhere.string());
  lock.unlock();
  fs::remove_all(elsewhere);

  EXPECT_FALSE(platform().single_instance().claim(nullptr).ok()) << "a process claims once";
}

TEST_F(DesktopServices, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config_home, nullptr) << "the rig sets the XDG folders";
  const fs::path entry = fs::path(config_home) / "autostart" / (std::string(kIdentifier) + ".desktop");
  auto& autostart = platform().autostart();

  auto before = autostart.is_enabled();
  ASSERT_TRUE(before.ok()) << before.error_text();
  EXPECT_FALSE(*before);

  ASSERT_TRUE(autostart.enable().ok());
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(mode_of(entry), 0600u);
  const std::string text = read_file(entry);
  // The newlines on both sides pin the whole line: Exec holds the binary's absolute path and
  // nothing after it.
  EXPECT_NE(text.find("\nExec=" + fs::read_symlink("/proc/self/exe").string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Wexlor services test\n"), std::string::npos) << text;
  // In these checks value_or supplies the answer that fails the expectation, so an error cannot
  // pass for the wanted state.
  EXPECT_TRUE(autostart.is_enabled().value_or(false));

  // The user switched it off in the desktop's settings.
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  // The file still exists at this point, so is_enabled() has to read the entry's content and not
  // just look for it.
  EXPECT_FALSE(autostart.is_enabled().value_or(true));

  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(autostart.is_enabled().value_or(true));
  EXPECT_TRUE(autostart.disable().ok()) << "removing a missing entry succeeds";
}

// A tray item of the application's look: its icon and tooltip, with the given menu.
framework::TrayItemOptions tray_item_options(std::string id, const framework::RgbaImage& icon,
                                             const framework::Menu& menu) {
  // on_menu_event is left unset; a test that wants the picks adds its own handler.
  framework::TrayItemOptions options;
  options.id = std::move(id);
  options.icon = icon;
  options.tooltip = "Wexlor";
  options.menu = menu;
  return options;
}

TEST_F(DesktopServices, ATrayItemKeepsItsIconInAPrivateFileUntilRemoved) {
  auto icon = framework::decode_png(wexlor::assets::tray_icon_png());
  ASSERT_TRUE(icon.ok()) << icon.error_text();
  auto menu = framework::Menu::build({
      framework::MenuItem::submenu("mode", "Recording Mode",
                                   {framework::MenuItem::check("mode_toggle", "Toggle", true)}, false),
      framework::MenuItem::separator(),
      framework::MenuItem::item("quit", "Quit Wexlor"),
  });
  ASSERT_TRUE(menu.ok());
  auto options = tray_item_options("main", *icon, *menu);
  // No StatusNotifier host runs on the rig's bus: the item is created all the same.
  auto item = platform().tray().create(options);
  ASSERT_TRUE(item.ok()) << item.error_text();
  EXPECT_EQ(platform().tray().find("main"), *item);
  // The id is taken for as long as the first item exists.
  EXPECT_FALSE(platform().tray().create(options).ok());

  auto runtime_dir = platform().paths().runtime_dir();
  ASSERT_TRUE(runtime_dir.ok());
  auto files = tray_icon_files(*runtime_dir);
  // Exactly one file holds only if no earlier test left an item behind in the shared platform.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mode_of(files[0]), 0600u);
  std::ifstream in(files[0], std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto written = framework::decode_png(bytes);
  ASSERT_TRUE(written.ok()) << written.error_text();
  // Compares decoded pixels, since the file is not required to match the embedded PNG byte for
  // byte.
  EXPECT_EQ(written->pixels, icon->pixels);

  // From another thread the change is queued for the main thread.
  std::thread([&] {
    // The main thread is blocked in join() while these run, so both calls must return without
    // waiting for it; otherwise the test would deadlock.
    EXPECT_TRUE((*item)->set_menu(*menu).ok());
    EXPECT_TRUE((*item)->set_icon(*icon).ok());
  }).join();
  // Waits for the finished swap: one file, under a new name. A leftover old file, or a moment with
  // two files, does not satisfy it.
  ASSERT_TRUE(pump_until([&] {
    auto now = tray_icon_files(*runtime_dir);
    return now.size() == 1 && now[0] != files[0];
  }));

  ASSERT_TRUE(platform().tray().remove("main").ok());
  // Drops the test's own reference as well, so nothing here keeps the item alive when its icon
  // file is expected to be gone.
  item->reset();
  EXPECT_EQ(platform().tray().find("main"), nullptr);
  EXPECT_TRUE(tray_icon_files(*runtime_dir).empty());
}

// The toolkit marks its X tray icons as deprecated; they are what an indicator falls back to.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The file an X tray icon reads when a tray draws it, or "(decoded)" when it holds a decoded
// image instead, or "" for anything else.
std::string x_tray_icon_source(GtkStatusIcon* icon) {
  switch (gtk_status_icon_get_storage_type(icon)) {
    case GTK_IMAGE_PIXBUF:
      return "(decoded)";
    case GTK_IMAGE_GICON: {
      GIcon* shown = gtk_status_icon_get_gicon(icon);
      // A GIcon can also be a themed icon, which has no path, hence the type check before the
      // cast.
      if (shown == nullptr || !G_IS_FILE_ICON(shown)) return "";
      gchar* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(shown)));
      std::string out = path != nullptr ? path : "";
      // g_file_get_path hands over a new string, so it is freed here; the icon and its file are
      // borrowed from their getters and are not.
      g_free(path);
      return out;
    }
    default:
      return "";
  }
}

// With no StatusNotifier host (none runs here) an indicator falls back to an X tray icon, which
// the indicator's class makes. Once the tray has made an item, that icon shows the indicator's
// current icon file, read when a tray draws it: it keeps no decoded copy of the image, which a
// desktop with no tray at all would hold for nothing. The indicator's own icon changes reach it.
TEST_F(DesktopServices, TheXTrayFallbackReadsTheCurrentIconFileInsteadOfHoldingTheImage) {
  auto icon = framework::decode_png(wexlor::assets::tray_icon_png());
  ASSERT_TRUE(icon.ok()) << icon.error_text();
  auto menu = framework::Menu::build({framework::MenuItem::item("quit", "Quit Wexlor")});
  ASSERT_TRUE(menu.ok());
  auto options = tray_item_options("fallback", *icon, *menu);
  // This item is wanted only for the effect that making it has on the indicator class. It is
  // removed again before a bare indicator is built below, which must still get the changed
  // fallback.
  auto item = platform().tray().create(options);
  ASSERT_TRUE(item.ok()) << item.error_text();
  ASSERT_TRUE(platform().tray().remove("fallback").ok());
  item->reset();

  auto runtime_dir = platform().paths().runtime_dir();
  ASSERT_TRUE(runtime_dir.ok());
  // The names do not start with "tray-", so tray_icon_files() does not count them.
  const fs::path first = *runtime_dir / "fallback-first.png";
  const fs::path second = *runtime_dir / "fallback-second.png";
  auto png = framework::encode_png(*icon);
  ASSERT_TRUE(png.ok());
  // Both files hold the same image, so only the path reported by the icon tells them apart.
  for (const auto& path : {first, second}) write_file(path, std::string(png->begin(), png->end()));
  AppIndicator* indicator =
      app_indicator_new("wexlor-fallback-test", first.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  ASSERT_NE(indicator, nullptr);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Calls the class's own function directly instead of waiting for the library to decide that no
  // host is coming.
  GtkStatusIcon* fallback = APP_INDICATOR_GET_CLASS(indicator)->fallback(indicator);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(x_tray_icon_source(fallback), first.string());

  app_indicator_set_icon_full(indicator, second.c_str(), "Wexlor");
  EXPECT_TRUE(pump_until([&] { return x_tray_icon_source(fallback) == second.string(); }))
      << x_tray_icon_source(fallback);

  // The icon came from this indicator's fallback, so it is given back while the indicator still
  // exists.
  APP_INDICATOR_GET_CLASS(indicator)->unfallback(indicator, fallback);
  g_object_unref(indicator);
  fs::remove(first);
  fs::remove(second);
}

#pragma GCC diagnostic pop

// A panel of the desktop reads the item and its menu over D-Bus, then picks "Quit Wexlor".
TEST_F(DesktopServices, AStatusNotifierHostSeesTheMenuAndItsPicksReachTheHandler) {
  const fs::path out = fs::temp_directory_path() / ("wexlor-watcher-" + std::to_string(::getpid()) + ".json");
  pid_t watcher = ::fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    ::execl("/usr/bin/python3", "python3", WEXLOR_FAKE_WATCHER, out.c_str(), "Quit Wexlor", nullptr);
    ::_exit(21);
  }
  // Ends the child and reaps it, so no zombie stays behind, then removes both files it wrote.
  auto stop_watcher = [&] {
    ::kill(watcher, SIGTERM);
    ::waitpid(watcher, nullptr, 0);
    fs::remove(out);
    fs::remove(out.string() + ".ready");
  };
  // The item is created only once the watcher has announced itself, so that a host is there to see
  // it.
  ASSERT_TRUE(pump_until([&] { return fs::exists(out.string() + ".ready"); })) << "the watcher did not start";

  auto icon = framework::decode_png(wexlor::assets::tray_icon_png());
  ASSERT_TRUE(icon.ok());
  auto menu = framework::Menu::build({
      framework::MenuItem::submenu("recording_mode", "Recording Mode",
                                   {framework::MenuItem::check("recording_mode_toggle", "Toggle", true),
                                    framework::MenuItem::check("recording_mode_push_to_talk", "Push-to-Talk", false)},
                                   false),
      framework::MenuItem::separator(),
      framework::MenuItem::item("quit", "Quit Wexlor"),
  });
  ASSERT_TRUE(menu.ok());
  std::vector<std::string> picked;
  auto options = tray_item_options("watched", *icon, *menu);
  options.on_menu_event = [&](const std::string& id) { picked.push_back(id); };
  auto item = platform().tray().create(options);
  ASSERT_TRUE(item.ok()) << item.error_text();

  // The result and the report are saved before stop_watcher() deletes the file, and asserted after
  // it, so a failure still stops the child and prints what it saw.
  const bool seen = pump_until([&] { return fs::exists(out) && !picked.empty(); });
  const std::string report = fs::exists(out) ? read_file(out) : "";
  stop_watcher();
  ASSERT_TRUE(seen) << "watcher report: " << report;
  EXPECT_EQ(picked, std::vector<std::string>{"quit"});

  auto json = nlohmann::json::parse(report);
  EXPECT_EQ(json["properties"]["Title"], "Wexlor");
  EXPECT_EQ(json["properties"]["Status"], "Active");
  // The item is published with the full path of its icon file, not with a theme icon name.
  const std::string icon_name = json["properties"]["IconName"];
  EXPECT_EQ(fs::path(icon_name).parent_path(), *platform().paths().runtime_dir());

  const auto& top = json["menu"]["children"];
  ASSERT_EQ(top.size(), 3u) << report;
  EXPECT_EQ(top[0]["props"]["label"], "Recording Mode");
  EXPECT_EQ(top[0]["props"]["enabled"], false);
  EXPECT_EQ(top[0]["props"]["children-display"], "submenu");
  ASSERT_EQ(top[0]["children"].size(), 2u);
  EXPECT_EQ(top[0]["children"][0]["props"]["toggle-type"], "checkmark");
  // The state is 1 for a ticked item and 0 for an unticked one, matching the true and false given
  // to check() above.
  EXPECT_EQ(top[0]["children"][0]["props"]["toggle-state"], 1);
  EXPECT_EQ(top[0]["children"][1]["props"]["toggle-state"], 0);
  EXPECT_EQ(top[1]["props"]["type"], "separator");
  EXPECT_EQ(top[2]["props"]["label"], "Quit Wexlor");
  // The menu protocol may leave out properties that hold their default, and enabled defaults to
  // true, so both a missing property and an explicit true pass.
  EXPECT_FALSE(top[2]["props"].contains("enabled") && top[2]["props"]["enabled"] == false);

  ASSERT_TRUE(platform().tray().remove("watched").ok());
}

// Reports through the exit code: 0 when another process is primary, 3 when this one became primary
// itself, 4 when the claim failed. It passes no handler, as it exits at once and waits for no
// launches.
int second_launch() {
  auto platform = make_platform();
  auto role = platform->single_instance().claim(nullptr);
  if (!role) {
    std::fprintf(stderr, "claim failed: %s\n", role.error_text().c_str());
    return 4;
  }
  return *role == framework::InstanceRole::Secondary ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  // Decided before the test framework sees the arguments, so the child runs no tests and builds no
  // suite platform.
  if (argc > 1 && std::string(argv[1]) == "--second-launch") return second_launch();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
