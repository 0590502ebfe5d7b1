// The linux backend on a real (headless) X server: windows, web views, the page scheme, the
// event loop and the XDG folders. Runs under tests/desktop/rig.sh.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend.hpp"
#include "framework/platform.hpp"
#include "web_window.hpp"

#include "../support/closed_port.hpp"
#include "child_process.hpp"
#include "support/pump.hpp"
#include "support/test_platform.hpp"
#include "support/view_script.hpp"

namespace {

using wexlor::desktop::pump_for;
using wexlor::desktop::pump_once;
using wexlor::desktop::pump_until;
using wexlor::desktop::title_of;

using namespace std::chrono_literals;
using framework::AssetResponse;
using framework::LogicalSize;
using framework::Platform;
using framework::WebviewUrl;
using framework::Window;
using framework::WindowDescription;
using framework::WindowEvent;
using framework::WindowEventKind;
using framework::linux_backend::GtkWebWindow;

AssetResponse page(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  AssetResponse response;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

// One platform per process: GTK initialises once.
class LinuxBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As an older start left it: the application's data folder open to others.
    if (const char* data_home = std::getenv("XDG_DATA_HOME")) {  // NOLINT(concurrency-mt-unsafe)
      const std::filesystem::path data = std::filesystem::path(data_home) / kIdentifier;
      std::filesystem::create_directories(data / "webview");
      ::chmod(data.c_str(), 0755);
      ::chmod((data / "webview").c_str(), 0755);
    }
    platform_ = wexlor::desktop::make_test_platform(kIdentifier, "Wexlor test").release();
    platform_->windows().attach({
        [](const std::string& uri, const std::string& label) {
          std::lock_guard lock(mutex_);
          requests_.push_back(label + " " + uri);
          auto path = uri.substr(std::string(framework::kPageOrigin).size() + 1);
          auto found = pages_.find(path);
          if (found != pages_.end()) return found->second;
          AssetResponse missing;
          missing.status = 404;
          missing.mime_type = "text/plain";
          missing.body = "missing";
          return missing;
        },
        [](WindowEvent& event) {
          events_.push_back(event);
          if (event.kind == WindowEventKind::CloseRequested) event.prevent_close = veto_close_;
        },
        {},
        {},
        kIcon,
    });
  }

  void SetUp() override {
    std::lock_guard lock(mutex_);
    pages_.clear();
    requests_.clear();
    events_.clear();
    veto_close_ = false;
  }

  void TearDown() override {
    for (auto& window : platform_->windows().all()) (void)window->destroy();
  }

  static WindowDescription hidden(std::string label, std::string path) {
    WindowDescription d;
    d.label = std::move(label);
    d.url = WebviewUrl::app(std::move(path));
    d.title = "Test " + d.label;
    d.visible = false;
    return d;
  }

  std::shared_ptr<Window> create(const WindowDescription& description) {
    auto made = platform_->windows().create(description);
    EXPECT_TRUE(made.ok()) << made.error_text();
    return made.ok() ? made.value() : nullptr;
  }

  static void serve(const std::string& path, AssetResponse response) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(response);
  }

  static std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static std::vector<WindowEventKind> kinds_for(const std::string& label) {
    std::vector<WindowEventKind> kinds;
    for (const auto& event : events_) {
      if (event.label == label) kinds.push_back(event.kind);
    }
    return kinds;
  }

  static constexpr const char* kIdentifier = "com.wexlor.desktop-test";
  // A 2 x 3 picture every window of the suite carries.
  static inline const framework::Icon kIcon{2, 3, std::vector<std::uint8_t>(2 * 3 * 4, 0x80)};
  static inline Platform* platform_ = nullptr;
  static inline std::mutex mutex_;
  static inline std::map<std::string, AssetResponse> pages_;
  static inline std::vector<std::string> requests_;
  static inline std::vector<WindowEvent> events_;
  static inline bool veto_close_ = false;
};

// The page scheme answers with the host's status, type and headers (the content-security policy
// is enforced), initialization scripts run before the page's own, and eval reaches the page.
TEST_F(LinuxBackend, PageSchemeServesThroughTheHostWithHeadersAndInitScripts) {
  serve("index.html", page("<!doctype html><script>window.inlineRan = true;</script>"
                           "<script nonce=\"n1\">document.title = [window.initValue, window.inlineRan ? 'inline-ran' : "
                           "'inline-blocked'].join(':');</script>",
                           {{"Content-Security-Policy", "script-src 'nonce-n1'"}}));
  auto description = hidden("scheme", "index.html");
  description.initialization_scripts = {"window.initValue = 'init-first';"};
  auto window = create(description);
  ASSERT_TRUE(window);

  ASSERT_TRUE(pump_until([&] { return !title_of(window).empty(); })) << "page never loaded";
  EXPECT_EQ(title_of(window), "init-first:inline-blocked");
  EXPECT_EQ(window->url(), "wexlor://localhost/index.html");
  ASSERT_FALSE(requests().empty());
  EXPECT_EQ(requests().front(), "scheme wexlor://localhost/index.html");

  ASSERT_TRUE(window->eval("document.title = 'from-native'").ok());
  EXPECT_TRUE(pump_until([&] { return title_of(window) == "from-native"; }));
}

// The web engine's data and cache live in owner-only folders, also where an existing folder was
// wider; the engine keeps its files below them.
TEST_F(LinuxBackend, WebEngineFoldersAreOwnerOnly) {
  serve("cached.html", page("<title>cached</title>"));
  auto window = create(hidden("cached", "cached.html"));
  ASSERT_TRUE(pump_until([&] { return title_of(window) == "cached"; }));
  auto& paths = platform_->paths();
  for (const auto& folder : {paths.app_data_dir().value(), paths.app_data_dir().value() / "webview",
                             paths.app_cache_dir().value(), paths.app_cache_dir().value() / "webview"}) {
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
}

// A refused navigation leaves the page where it was and never reaches the server.
TEST_F(LinuxBackend, NavigationFilterRefusalKeepsThePage) {
  serve("start.html", page("<!doctype html><script>"
                           "setTimeout(() => { location.href = 'wexlor://localhost/blocked.html'; }, 50);"
                           "setTimeout(() => { document.title = 'still-here'; }, 600);</script>"));
  serve("blocked.html", page("<!doctype html><script>document.title = 'escaped';</script>"));
  std::vector<std::string> asked;
  auto description = hidden("filtered", "start.html");
  description.navigation_filter = [&](const std::string& url) {
    asked.push_back(url);
    return url.find("blocked") == std::string::npos;
  };
  auto window = create(description);
  ASSERT_TRUE(window);

  ASSERT_TRUE(pump_until([&] { return title_of(window) == "still-here" || title_of(window) == "escaped"; }));
  EXPECT_EQ(title_of(window), "still-here");
  EXPECT_EQ(window->url(), "wexlor://localhost/start.html");
  EXPECT_EQ(asked, (std::vector<std::string>{"wexlor://localhost/start.html", "wexlor://localhost/blocked.html"}));
  for (const auto& request : requests()) EXPECT_EQ(request.find("blocked"), std::string::npos) << request;
}

// Hidden windows keep their timers at full rate (throttled, a 10 ms interval fires about once a
// second).
TEST_F(LinuxBackend, HiddenPageTimersAreNotThrottled) {
  serve("timers.html",
        page("<!doctype html><script>"
             "let ticks = 0; const start = performance.now();"
             "const id = setInterval(() => { ticks++;"
             "  if (performance.now() - start >= 1000) { clearInterval(id); document.title = 'ticks:' + ticks; }"
             "}, 10);</script>"));
  auto window = create(hidden("timers", "timers.html"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return title_of(window).rfind("ticks:", 0) == 0; }));
  EXPECT_FALSE(window->is_visible().value());
  const int ticks = std::stoi(title_of(window).substr(6));
  EXPECT_GE(ticks, 40) << "hidden page throttled";
}

// Hidden windows exist as unmapped X windows of their full size; a fixed window keeps the
// requested size when shown and centres on the screen's work area.
TEST_F(LinuxBackend, HiddenWindowIsRealizedAtItsSizeAndCentresWhenShown) {
  serve("blank.html", page("<!doctype html><title>blank</title>"));
  auto description = hidden("geometry", "blank.html");
  description.size = {900, 700};
  description.resizable = false;
  description.center = true;
  auto window = create(description);
  ASSERT_TRUE(window);
  auto gtk = std::dynamic_pointer_cast<GtkWebWindow>(window);
  GdkWindow* x_window = gtk_widget_get_window(GTK_WIDGET(gtk->gtk_window()));
  ASSERT_NE(x_window, nullptr) << "hidden window not realized";
  pump_for(100ms);
  EXPECT_FALSE(gdk_window_is_visible(x_window));
  EXPECT_EQ(gdk_window_get_width(x_window), 900);
  EXPECT_EQ(gdk_window_get_height(x_window), 700);
  EXPECT_EQ(window->inner_size().value().width, 900);
  EXPECT_EQ(window->inner_size().value().height, 700);
  EXPECT_EQ(std::string(gtk_window_get_role(gtk->gtk_window())), "geometry");

  auto monitor = platform_->windows().primary_monitor();
  ASSERT_TRUE(monitor.has_value());
  const int want_x = static_cast<int>(monitor->position.x + (monitor->size.width - 900) / 2);
  const int want_y = static_cast<int>(monitor->position.y + (monitor->size.height - 700) / 2);
  auto origin_is = [&](int want_left, int want_top) {
    return pump_until(
        [&] {
          int x = 0;
          int y = 0;
          gdk_window_get_origin(x_window, &x, &y);
          return x == want_left && y == want_top;
        },
        3s);
  };

  // Centred at creation: the position takes effect when the window is first mapped.
  ASSERT_TRUE(window->show().ok());
  ASSERT_TRUE(pump_until([&] { return gdk_window_is_viewable(x_window) != FALSE; }));
  EXPECT_TRUE(origin_is(want_x, want_y)) << "not centred when first shown";
  EXPECT_EQ(gdk_window_get_width(x_window), 900);
  EXPECT_EQ(gdk_window_get_height(x_window), 700);

  ASSERT_TRUE(window->set_position({10, 20}).ok());
  EXPECT_TRUE(origin_is(10, 20));
  ASSERT_TRUE(window->center().ok());
  EXPECT_TRUE(origin_is(want_x, want_y)) << "center() missed";
  EXPECT_TRUE(window->is_visible().value());

  ASSERT_TRUE(window->set_size({640, 480}).ok());
  EXPECT_TRUE(
      pump_until([&] { return gdk_window_get_width(x_window) == 640 && gdk_window_get_height(x_window) == 480; }, 3s));
  ASSERT_TRUE(window->hide().ok());
  EXPECT_FALSE(window->is_visible().value());
}

// show() only maps: the window that has the keyboard keeps it (start-up shows `main` this way);
// set_focus() is what takes it. Content protection has no X11 counterpart and says so.
TEST_F(LinuxBackend, ShowLeavesTheFocusWhereItIsSetFocusTakesItAndWindowsCarryTheIcon) {
  serve("blank.html", page("<!doctype html><title>blank</title>"));
  auto first = create(hidden("focus-first", "blank.html"));
  auto second = create(hidden("focus-second", "blank.html"));
  ASSERT_TRUE(first && second);
  auto active = [](const std::shared_ptr<Window>& window) {
    return gtk_window_is_active(std::dynamic_pointer_cast<GtkWebWindow>(window)->gtk_window()) != FALSE;
  };
  auto viewable = [](const std::shared_ptr<Window>& window) {
    GdkWindow* x = gtk_widget_get_window(GTK_WIDGET(std::dynamic_pointer_cast<GtkWebWindow>(window)->gtk_window()));
    return x != nullptr && gdk_window_is_viewable(x) != FALSE;
  };

  ASSERT_TRUE(first->show().ok());
  ASSERT_TRUE(pump_until([&] { return viewable(first); }));
  ASSERT_TRUE(first->set_focus().ok());
  ASSERT_TRUE(pump_until([&] { return active(first); }, 3s)) << "set_focus() did not take the focus";

  ASSERT_TRUE(second->show().ok());
  ASSERT_TRUE(pump_until([&] { return viewable(second); }));
  pump_for(300ms);
  EXPECT_FALSE(active(second)) << "show() took the focus";
  EXPECT_TRUE(active(first));

  ASSERT_TRUE(second->unminimize().ok()) << "a window that is not minimised stays as it is";
  ASSERT_TRUE(second->set_always_on_top(true).ok());
  EXPECT_TRUE(viewable(second));
  ASSERT_TRUE(second->set_focus().ok());
  EXPECT_TRUE(pump_until([&] { return active(second); }, 3s));

  // Every window carries the default icon.
  for (const auto& window : {first, second}) {
    GdkPixbuf* icon = gtk_window_get_icon(std::dynamic_pointer_cast<GtkWebWindow>(window)->gtk_window());
    ASSERT_NE(icon, nullptr) << window->label();
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 2);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 3);
  }

  auto protection = second->set_content_protected(true);
  ASSERT_FALSE(protection.ok());
  EXPECT_NE(protection.error_text().find("not supported"), std::string::npos) << protection.error_text();
}

// Liveness is read without the main thread: another thread sees a destroyed window as gone.
TEST_F(LinuxBackend, AnotherThreadSeesAWindowsEnd) {
  serve("blank.html", page("<!doctype html><title>blank</title>"));
  auto window = create(hidden("liveness", "blank.html"));
  ASSERT_TRUE(window);
  auto ask = [&window] { return std::async(std::launch::async, [&window] { return window->is_alive(); }).get(); };
  EXPECT_TRUE(ask());
  ASSERT_TRUE(window->destroy().ok());
  EXPECT_FALSE(ask());
}

// Commands running on workers hold windows too, and after a destroy such a worker may be the last
// holder. The toolkit objects must still be finalized on the main thread: the web engine ends the
// process when its objects go away on another thread. Local and remote pages, the first local
// page (others joined its process) and a later one.
TEST_F(LinuxBackend, AWindowLastHeldByAnotherThreadIsFinalizedOnTheMainThread) {
  serve("blank.html", page("<!doctype html><title>blank</title>"));
  struct Finalized {
    std::mutex mutex;
    std::map<std::string, std::thread::id> on;
  };
  auto finalized = std::make_shared<Finalized>();
  struct Mark {
    std::shared_ptr<Finalized> record;
    std::string name;
  };
  // Object data is released when the object is finalized, not when it is disposed (destroyed).
  auto mark = [&](gpointer object, std::string name) {
    g_object_set_data_full(G_OBJECT(object), "wexlor-test-finalized", new Mark{finalized, std::move(name)},
                           [](gpointer data) {
                             std::unique_ptr<Mark> m(static_cast<Mark*>(data));
                             std::lock_guard lock(m->record->mutex);
                             m->record->on[m->name] = std::this_thread::get_id();
                           });
  };

  std::vector<std::string> labels = {"first-local", "joining-local", "remote"};
  std::vector<std::shared_ptr<Window>> windows;
  for (const auto& label : labels) {
    auto description = hidden(label, "blank.html");
    if (label == "remote") description.url = WebviewUrl::external("data:text/html,<title>blank</title>");
    windows.push_back(create(description));
    ASSERT_TRUE(windows.back());
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    ASSERT_TRUE(pump_until([&] { return title_of(windows[i]) == "blank"; })) << labels[i];
    auto gtk = std::dynamic_pointer_cast<GtkWebWindow>(windows[i]);
    for (auto [object, part] : {std::pair<gpointer, const char*>{gtk->web_view(), "view"},
                                {gtk->gtk_window(), "window"},
                                {gtk->content_manager(), "content manager"}}) {
      mark(object, labels[i] + " " + part);
      expected.push_back(labels[i] + " " + part);
    }
  }

  const auto main_thread = std::this_thread::get_id();
  for (auto& window : windows) {
    ASSERT_TRUE(window->destroy().ok());
    // The main thread lets go first; the worker's reference is the last one.
    std::thread([held = std::move(window)]() mutable { held.reset(); }).join();
  }
  ASSERT_TRUE(pump_until(
      [&] {
        std::lock_guard lock(finalized->mutex);
        return finalized->on.size() == expected.size();
      },
      10s))
      << "not every toolkit object was finalized";
  std::lock_guard lock(finalized->mutex);
  for (const auto& name : expected)
    EXPECT_EQ(finalized->on[name], main_thread) << name << " finalized off the main thread";
}

// Fixed windows smaller than GTK's fallback of 200 x 200 (the pill, the toast) keep their size
// when shown and when resized, with and without a frame.
TEST_F(LinuxBackend, SmallFixedWindowsKeepTheirSize) {
  serve("blank.html", page("<!doctype html><title>blank</title>"));
  struct Case {
    LogicalSize size;
    bool decorations;
    LogicalSize resized;
  };
  const Case cases[] = {
      {{120, 50}, false, {150, 60}},
      {{400, 48}, false, {100, 40}},
      {{160, 90}, true, {120, 50}},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto description = hidden("small-" + std::to_string(n++), "blank.html");
    description.size = c.size;
    description.resizable = false;
    description.decorations = c.decorations;
    auto window = create(description);
    ASSERT_TRUE(window);
    auto gtk = std::dynamic_pointer_cast<GtkWebWindow>(window);
    GdkWindow* x_window = gtk_widget_get_window(GTK_WIDGET(gtk->gtk_window()));
    ASSERT_NE(x_window, nullptr);
    auto size_is = [&](LogicalSize want) {
      return pump_until(
          [&] {
            return gdk_window_get_width(x_window) == static_cast<int>(want.width) &&
                   gdk_window_get_height(x_window) == static_cast<int>(want.height);
          },
          3s);
    };
    ASSERT_TRUE(window->show().ok());
    ASSERT_TRUE(pump_until([&] { return gdk_window_is_viewable(x_window) != FALSE; }));
    pump_for(100ms);
    EXPECT_TRUE(size_is(c.size)) << description.label << " shown at " << gdk_window_get_width(x_window) << " x "
                                 << gdk_window_get_height(x_window);
    // Once its page has loaded a web view asks for its current size: shrinking must still work.
    ASSERT_TRUE(pump_until([&] { return title_of(window) == "blank"; }));
    ASSERT_TRUE(window->set_size(c.resized).ok());
    EXPECT_TRUE(size_is(c.resized)) << description.label << " resized to " << gdk_window_get_width(x_window) << " x "
                                    << gdk_window_get_height(x_window);
    EXPECT_EQ(window->inner_size().value().width, c.resized.width) << description.label;
  }
}

// The live child processes of this test process whose name starts with prefix.
std::vector<int> children_named(const std::string& prefix) {
  std::vector<int> found;
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold spaces, so read from its closing parenthesis.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z" && line.substr(open + 1, close - open - 1).rfind(prefix, 0) == 0) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// The live web processes this test process started.
std::vector<int> web_processes() { return children_named("WebKitWebProces"); }

// The four local pages share one web process and the remote page has its own; each local page
// still runs only its own window's scripts.
// The critical warnings logged without a domain (the web engine's) while it lives.
class CriticalsSeen {
 public:
  CriticalsSeen()
      : id_(g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                              &CriticalsSeen::record, this)) {}
  ~CriticalsSeen() { g_log_remove_handler(nullptr, id_); }
  CriticalsSeen(const CriticalsSeen&) = delete;
  CriticalsSeen& operator=(const CriticalsSeen&) = delete;
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  static void record(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    auto* seen = static_cast<CriticalsSeen*>(self);
    std::lock_guard lock(seen->mutex_);
    seen->texts_.emplace_back(message != nullptr ? message : "");
  }
  guint id_;
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

TEST_F(LinuxBackend, LocalPagesShareOneWebProcessTheRemotePageHasItsOwn) {
  ASSERT_TRUE(pump_until([] { return web_processes().empty(); }, 10s)) << "web processes of earlier tests linger";
  const std::vector<std::string> labels = {"dashboard", "onboarding", "pill", "toast"};
  std::vector<std::shared_ptr<Window>> windows;
  // Joining the first local page's process is done without a complaint from the engine, and
  // every view works in the window system's context (where the page scheme is).
  CriticalsSeen criticals;
  for (const auto& label : labels) {
    serve(label + ".html", page("<!doctype html><script>document.title = 'scripts:' + "
                                "['dashboard', 'onboarding', 'pill', 'toast'].filter((l) => window['own_' + l]).join();"
                                "</script>"));
    auto description = hidden(label, label + ".html");
    description.initialization_scripts = {"window.own_" + label + " = true;"};
    windows.push_back(create(description));
    ASSERT_TRUE(windows.back());
  }
  auto remote = hidden("main", "");
  remote.url = WebviewUrl::external("data:text/html,<title>remote</title>");
  windows.push_back(create(remote));
  ASSERT_TRUE(windows.back());

  for (std::size_t i = 0; i < labels.size(); ++i) {
    ASSERT_TRUE(pump_until([&] { return title_of(windows[i]).rfind("scripts:", 0) == 0; })) << labels[i];
    EXPECT_EQ(title_of(windows[i]), "scripts:" + labels[i]) << "a window ran another window's scripts";
  }
  ASSERT_TRUE(pump_until([&] { return title_of(windows.back()) == "remote"; }));
  EXPECT_EQ(criticals.texts(), std::vector<std::string>{});
  auto* system = dynamic_cast<framework::linux_backend::GtkWindowSystem*>(&platform_->windows());
  ASSERT_NE(system, nullptr);
  for (const auto& window : windows) {
    EXPECT_EQ(webkit_web_view_get_context(std::dynamic_pointer_cast<GtkWebWindow>(window)->web_view()),
              system->web_context())
        << window->label();
  }
  // Give a process that would start late the time to show up.
  pump_for(500ms);
  EXPECT_EQ(web_processes().size(), 2u) << "five windows, one process for the local pages and one for main";

  // The shared process outlives the window that started it: a new local page still joins it.
  ASSERT_TRUE(windows.front()->destroy().ok());
  auto again = hidden("dashboard-again", "dashboard.html");
  auto later = create(again);
  ASSERT_TRUE(later);
  ASSERT_TRUE(pump_until([&] { return title_of(later).rfind("scripts:", 0) == 0; }));
  pump_for(500ms);
  EXPECT_EQ(web_processes().size(), 2u);
}

// One variable of the environment a process started with (nullopt when it had none).
std::optional<std::string> started_with(int pid, const std::string& variable) {
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(environ, entry, '\0')) {
    if (entry.rfind(variable + "=", 0) == 0) return entry.substr(variable.size() + 1);
  }
  return std::nullopt;
}

// The process environment as a reader on another thread walks it: the array, and each entry
// where it lies and what it says.
struct EnvironmentBlock {
  char** array = nullptr;
  std::vector<std::pair<const char*, std::string>> entries;
  bool operator==(const EnvironmentBlock&) const = default;
};
EnvironmentBlock environment_now() {
  EnvironmentBlock block;
  block.array = environ;
  for (char** entry = environ; *entry != nullptr; ++entry) block.entries.emplace_back(*entry, *entry);
  return block;
}

// Library threads read the environment without any lock of ours, so making views (the first
// local page's, which starts the local pages' web process, and the remote page's) leaves the
// array and every entry where and as they were; the web engine's processes start with the
// program's own environment, no switch or preload list added.
TEST_F(LinuxBackend, MakingViewsLeavesTheEnvironmentAsItIsAndTheWebProcessesGetIt) {
  ASSERT_TRUE(pump_until([] { return web_processes().empty(); }, 10s)) << "web processes of earlier tests linger";
  serve("plain.html", page("<!doctype html><title>plain</title>"));
  const EnvironmentBlock before = environment_now();
  auto local = create(hidden("pill", "plain.html"));
  auto joined = create(hidden("toast", "plain.html"));
  auto remote_description = hidden("main", "");
  remote_description.url = WebviewUrl::external("data:text/html,<title>remote</title>");
  auto remote = create(remote_description);
  const EnvironmentBlock after = environment_now();
  ASSERT_TRUE(local && joined && remote);
  EXPECT_EQ(after.array, before.array) << "the environment's array was replaced";
  EXPECT_TRUE(after == before) << "an entry of the environment was added, removed or replaced";

  ASSERT_TRUE(pump_until([&] { return title_of(local) == "plain" && title_of(remote) == "remote"; }));
  const auto processes = web_processes();
  ASSERT_EQ(processes.size(), 2u);
  for (const char* variable : {"JSC_useJIT", "LD_PRELOAD"}) {
    const char* own = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe): nobody writes it
    const auto want = own != nullptr ? std::optional<std::string>(own) : std::nullopt;
    for (int pid : processes) EXPECT_EQ(started_with(pid, variable), want) << variable << ", web process " << pid;
  }
}

// A page that could not be reached (the port refuses connections) loads again when the window is
// shown, through the navigation filter, and is then not loaded again by a later show.
TEST_F(LinuxBackend, APageThatFailedToLoadLoadsAgainWhenShown) {
  // Bound but not listening yet: connections to it are refused, and the port stays ours.
  wexlor::testing::BoundPort port;
  ASSERT_TRUE(port.bound());
  const int fd = port.fd();
  const std::string url = port.url();

  std::vector<std::string> asked;
  auto description = hidden("unreachable", "");
  description.url = WebviewUrl::external(url);
  description.navigation_filter = [&](const std::string& to) {
    asked.push_back(to);
    return true;
  };
  auto window = create(description);
  ASSERT_TRUE(window);
  auto* view = std::dynamic_pointer_cast<GtkWebWindow>(window)->web_view();
  ASSERT_TRUE(pump_until([&] { return !asked.empty() && !webkit_web_view_is_loading(view); }, 30s));
  pump_for(500ms);  // the engine's error page
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }, 30s));

  ASSERT_TRUE(port.listen(4));
  std::atomic<int> served{0};
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop.load()) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      char request[4096];
      (void)::recv(client, request, sizeof request, 0);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
          "<title>back</title>\n";
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
      ++served;
    }
  });
  ASSERT_TRUE(window->show().ok());
  const bool loaded = pump_until([&] { return title_of(window) == "back"; }, 30s);
  ASSERT_TRUE(window->hide().ok());
  ASSERT_TRUE(window->show().ok());
  pump_for(500ms);
  stop = true;
  server.join();
  port.close();
  EXPECT_TRUE(loaded) << "the page was not loaded again";
  EXPECT_EQ(asked, (std::vector<std::string>{url, url})) << "each load passes the filter";
  EXPECT_EQ(served.load(), 1) << "a page that loaded is not loaded again";
}

// Answers the connections to a bound port in turn, the n-th with the n-th of the answers (the last
// one again after that), on a thread of its own until it is destroyed.
class ScriptedHttpPeer {
 public:
  explicit ScriptedHttpPeer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    if (!port_.listen(8)) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd ready{port_.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int client = ::accept(port_.fd(), nullptr, nullptr);
        if (client < 0) continue;
        char request[4096];
        (void)::recv(client, request, sizeof request, 0);
        const std::string& answer = answers_[std::min<std::size_t>(served_.load(), answers_.size() - 1)];
        (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
        ++served_;
      }
    });
  }
  ~ScriptedHttpPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
  ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;
  std::string url() const { return port_.url(); }
  int served() const { return served_.load(); }

 private:
  wexlor::testing::BoundPort port_;
  std::vector<std::string> answers_;
  std::atomic<int> served_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string http_page(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A TLS peer whose certificate the engine does not accept (made for this run, signed by nobody it
// trusts); it answers a page to whoever accepts it anyway.
class UntrustedTlsPeer {
 public:
  UntrustedTlsPeer() {
    char folder[] = "/tmp/untrusted-tls.XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    const std::string made = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                             (folder_ / "key.pem").string() + " -out " + (folder_ / "cert.pem").string() +
                             " >/dev/null 2>&1";
    if (std::system(made.c_str()) != 0) return;  // NOLINT(concurrency-mt-unsafe,cert-env33-c): a test's tool
    {
      wexlor::testing::BoundPort free;  // the system's choice, handed to the peer
      port_ = free.port();
    }
    server_.emplace(std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                             "-cert", (folder_ / "cert.pem").string(), "-key",
                                             (folder_ / "key.pem").string(), "-www", "-quiet"});
    // It accepts before it says anything: a connection that gets through tells it is up.
    for (int i = 0; i < 500 && !ready_; ++i) {
      const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port_));
      ready_ = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(probe);
      if (!ready_) std::this_thread::sleep_for(20ms);
    }
  }
  ~UntrustedTlsPeer() {
    server_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  UntrustedTlsPeer(const UntrustedTlsPeer&) = delete;
  UntrustedTlsPeer& operator=(const UntrustedTlsPeer&) = delete;
  bool ready() const { return ready_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::filesystem::path folder_;
  int port_ = 0;
  std::optional<wexlor::desktop::ChildProcess> server_;
  bool ready_ = false;
};

// A first load that fails for its peer's certificate, or whose redirect to a local file the
// navigation filter refuses, leaves a window with no page of its own; it is loaded again when the
// window is shown, as a page that could not be reached is.
TEST_F(LinuxBackend, APageRefusedForItsCertificateOrItsRedirectLoadsAgainWhenShown) {
  UntrustedTlsPeer untrusted;
  ASSERT_TRUE(untrusted.ready()) << "the TLS peer did not start";
  ScriptedHttpPeer redirecting(
      {"HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       http_page("<title>back</title>\n")});
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {{"unacceptable certificate", untrusted.url()}, {"redirect to a file", redirecting.url()}};
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    auto description = hidden("refused", "");
    description.url = WebviewUrl::external(c.url);
    // As main's: a host it knows, never a local file.
    description.navigation_filter = [&](const std::string& to) {
      asked.push_back(to);
      return to.rfind("file:", 0) != 0;
    };
    auto window = create(description);
    ASSERT_TRUE(window) << c.name;
    auto* view = std::dynamic_pointer_cast<GtkWebWindow>(window)->web_view();
    ASSERT_TRUE(pump_until([&] { return !asked.empty() && !webkit_web_view_is_loading(view); }, 30s)) << c.name;
    pump_for(500ms);  // the engine's error page, if any
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }, 30s)) << c.name;
    const auto asked_first = asked.size();

    ASSERT_TRUE(window->show().ok()) << c.name;
    EXPECT_TRUE(pump_until([&] { return asked.size() > asked_first && asked[asked_first] == c.url; }, 30s))
        << c.name << ": the page was not loaded again";
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }, 30s)) << c.name;
    ASSERT_TRUE(window->destroy().ok());
    pump_for(200ms);
  }
  EXPECT_EQ(redirecting.served(), 2) << "the redirecting host was not asked again";
}

// Closing (close() or the frame's close button) asks the host first: a veto keeps the window,
// otherwise it is destroyed and reported.
TEST_F(LinuxBackend, CloseRequestCanBeVetoedOtherwiseDestroys) {
  serve("blank.html", page("<!doctype html><title>blank</title>"));
  auto window = create(hidden("closing", "blank.html"));
  ASSERT_TRUE(window);

  veto_close_ = true;
  ASSERT_TRUE(window->close().ok());
  EXPECT_TRUE(window->is_alive());
  EXPECT_EQ(platform_->windows().find("closing"), window);
  EXPECT_EQ(kinds_for("closing"), std::vector<WindowEventKind>{WindowEventKind::CloseRequested});

  veto_close_ = false;
  // What a window manager's close button sends.
  gtk_window_close(std::dynamic_pointer_cast<GtkWebWindow>(window)->gtk_window());
  ASSERT_TRUE(pump_until([&] { return !window->is_alive(); }, 5s));
  EXPECT_EQ(platform_->windows().find("closing"), nullptr);
  EXPECT_EQ(kinds_for("closing"),
            (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::CloseRequested,
                                          WindowEventKind::Destroyed}));
  EXPECT_FALSE(window->show().ok());
  EXPECT_EQ(window->url(), "wexlor://localhost/blank.html");

  // The label is free again.
  EXPECT_TRUE(create(hidden("closing", "blank.html")));
  EXPECT_FALSE(platform_->windows().create(hidden("closing", "blank.html")).ok());
}

// Jobs posted from several threads run on the main thread in each thread's posting order, after
// on_ready; run() answers the status given to quit().
TEST_F(LinuxBackend, EventLoopRunsReadyFirstKeepsOrderAndAnswersQuitStatus) {
  auto& loop = platform_->loop();
  ASSERT_TRUE(loop.is_main_thread());
  std::vector<std::pair<int, int>> seen;  // (thread, sequence); touched on the main thread only
  bool ready_first = false;
  loop.post([&] { seen.push_back({-1, 0}); });
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        loop.post([&, t, i] {
          EXPECT_TRUE(loop.is_main_thread());
          seen.push_back({t, i});
          if (seen.size() == 801) loop.quit(7);
        });
      }
    });
  }
  auto status = loop.run([&] { ready_first = seen.empty(); });
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(status, 7);
  EXPECT_TRUE(ready_first);
  ASSERT_EQ(seen.size(), 801u);
  std::map<int, int> next;
  for (auto [thread, sequence] : seen) EXPECT_EQ(sequence, next[thread]++) << "thread " << thread;
}

}  // namespace

namespace {

// Sets or clears environment variables for one scope.
// NOLINTBEGIN(concurrency-mt-unsafe): only the test thread changes these variables
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};
// NOLINTEND(concurrency-mt-unsafe)

// Unset, empty and relative XDG values fall back to the folders below the home folder.
TEST(XdgPaths, FollowTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> data, cache, config;
    std::string want_data, want_logs, want_cache, want_config;
  };
  const std::vector<Case> cases = {
      {"/x/data", "/x/cache", "/x/config", "/x/data/app.id", "/x/data/app.id/logs", "/x/cache/app.id",
       "/x/config/app.id"},
      {std::nullopt, std::nullopt, std::nullopt, "/h/.local/share/app.id", "/h/.local/share/app.id/logs",
       "/h/.cache/app.id", "/h/.config/app.id"},
      {"", "relative/cache", "", "/h/.local/share/app.id", "/h/.local/share/app.id/logs", "/h/.cache/app.id",
       "/h/.config/app.id"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(
        {{"HOME", "/h"}, {"XDG_DATA_HOME", c.data}, {"XDG_CACHE_HOME", c.cache}, {"XDG_CONFIG_HOME", c.config}});
    auto paths = framework::linux_backend::make_xdg_paths("app.id");
    EXPECT_EQ(paths->home_dir().value(), "/h");
    EXPECT_EQ(paths->app_data_dir().value(), c.want_data);
    EXPECT_EQ(paths->app_log_dir().value(), c.want_logs);
    EXPECT_EQ(paths->app_cache_dir().value(), c.want_cache);
    EXPECT_EQ(paths->app_config_dir().value(), c.want_config);
  }
}

// The runtime folder is created owner-only, under XDG_RUNTIME_DIR or, without it, under a
// private per-user folder in /tmp; a folder others can enter is closed first.
TEST(XdgPaths, RuntimeFolderIsPrivate) {
  char pattern[] = "/tmp/xdg-runtime-test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path base = pattern;
  auto mode_of = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
  };
  {
    ScopedEnv env({{"XDG_RUNTIME_DIR", base.string()}});
    std::filesystem::create_directory(base / "app.id");
    std::filesystem::permissions(base / "app.id", std::filesystem::perms::all);
    auto dir = framework::linux_backend::make_xdg_paths("app.id")->runtime_dir();
    ASSERT_TRUE(dir.ok()) << dir.error_text();
    EXPECT_EQ(dir.value(), base / "app.id");
    EXPECT_EQ(mode_of(dir.value()), std::filesystem::perms::owner_all);
  }
  {
    ScopedEnv env({{"XDG_RUNTIME_DIR", std::nullopt}});
    const std::filesystem::path fallback = "/tmp/wexlor-runtime-" + std::to_string(::getuid());
    const bool fallback_existed = std::filesystem::exists(fallback);
    auto dir = framework::linux_backend::make_xdg_paths("app.id.fallback-test")->runtime_dir();
    ASSERT_TRUE(dir.ok()) << dir.error_text();
    EXPECT_EQ(dir.value().parent_path(), fallback);
    EXPECT_EQ(mode_of(dir.value()), std::filesystem::perms::owner_all);
    EXPECT_EQ(mode_of(fallback), std::filesystem::perms::owner_all);
    std::filesystem::remove(dir.value());
    if (!fallback_existed) std::filesystem::remove(fallback);
  }
  std::filesystem::remove_all(base);
}

// A session runtime folder too deep for a socket address (sun_path holds 108 bytes) gives way to
// the private stand-in, or the single-instance socket could not be bound and a second launch
// would run as a second application; a stand-in a cleaner removed meanwhile is made again.
TEST(XdgPaths, ARuntimeFolderTooLongForASocketGivesWayToTheStandIn) {
  char pattern[] = "/tmp/xdg-long-test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path shared = pattern;
  const std::filesystem::path stand_in = shared / ("wexlor-runtime-" + std::to_string(::getuid()));
  const std::string identifier = "com.wexlor.desktop";
  struct Case {
    std::size_t length;  // of XDG_RUNTIME_DIR
    bool kept;
  };
  // The folder is the variable, "/", the identifier (18); the socket "instance.sock" needs 13 more
  // and a separator, the address a terminating NUL: 74 already leaves no room for the name.
  for (const Case c : {Case{40, true}, Case{63, true}, Case{64, false}, Case{74, false}, Case{120, false}}) {
    SCOPED_TRACE(c.length);
    std::filesystem::path runtime = shared / "r";
    runtime += std::string(c.length - runtime.native().size(), 'x');
    ASSERT_EQ(runtime.native().size(), c.length);
    std::filesystem::create_directories(runtime);
    ScopedEnv env({{"XDG_RUNTIME_DIR", runtime.string()}});
    auto paths = framework::linux_backend::make_xdg_paths(identifier, shared);
    auto dir = paths->runtime_dir();
    ASSERT_TRUE(dir.ok()) << dir.error_text();
    EXPECT_EQ(*dir, (c.kept ? runtime : stand_in) / identifier);
    EXPECT_LT((*dir / "instance.sock").native().size(), sizeof(sockaddr_un{}.sun_path));
    if (!c.kept) {
      std::filesystem::remove_all(stand_in);
      auto again = paths->runtime_dir();
      ASSERT_TRUE(again.ok()) << again.error_text();
      EXPECT_EQ(*again, stand_in / identifier);
      struct stat info {};
      ASSERT_EQ(::stat(stand_in.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    std::filesystem::remove_all(runtime);
  }
  std::filesystem::remove_all(shared);
}

// Without XDG_RUNTIME_DIR, another local user who made the usual stand-in folder first must not
// keep the application (its tray icon, its instance socket) from having a runtime folder, and
// every process of the user must still find the same one, or a second launch would not find the
// first one's socket and run as a second application.
TEST(XdgPaths, ARuntimeStandInTakenByAnotherUserGivesWayToOneInTheUsersCacheThatEveryProcessFinds) {
  char pattern[] = "/tmp/xdg-shared-test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path shared = pattern;
  const std::filesystem::path usual = shared / ("wexlor-runtime-" + std::to_string(::getuid()));
  const std::filesystem::path cache = shared / "home-cache";
  ASSERT_EQ(::mkdir(usual.c_str(), 0755), 0);
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);  // nobody's
  } else {
    ASSERT_EQ(::chmod(usual.c_str(), 0), 0);  // closed to us even so
  }
  {
    ScopedEnv env({{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_CACHE_HOME", cache.string()}});
    auto paths = framework::linux_backend::make_xdg_paths("app.id", shared);
    auto dir = paths->runtime_dir();
    ASSERT_TRUE(dir.ok()) << dir.error_text();
    EXPECT_EQ(*dir, cache / ("wexlor-runtime-" + std::to_string(::getuid())) / "app.id");
    for (const auto& folder : {dir->parent_path(), *dir}) {
      struct stat info {};
      ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
      EXPECT_EQ(info.st_uid, ::getuid()) << folder;
      EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(paths->runtime_dir().value(), *dir) << "every user of the folder finds the same one";
    auto another_process = framework::linux_backend::make_xdg_paths("app.id", shared);
    EXPECT_EQ(another_process->runtime_dir().value(), *dir) << "another process of the user finds it too";
  }
  ::chmod(usual.c_str(), 0700);
  EXPECT_TRUE(std::filesystem::is_empty(usual)) << "the other user's folder is left as it was";
  std::filesystem::remove_all(shared);
}

}  // namespace
