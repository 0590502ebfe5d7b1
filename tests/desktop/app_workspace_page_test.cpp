// The workspace window of the whole application in WebKitGTK: a workspace page served on the
// development workspace host (a loopback http server this test runs, reached by names under
// wexlor.localhost, which the web engine resolves to loopback itself). Links and right-clicks
// are real pointer events through XTest (xdotool) at the element's place on the screen:
//   * a link out of the workspace, a new-tab link and a middle click go to the system browser
//     (fake_browser.hpp's recorder; nothing real starts) and the page stays where it is;
//   * a link to another workspace subdomain loads in place;
//   * `new Notification(...)` in the page reaches the desktop's notification daemon (the stand-in
//     on the session bus) through the application's notifications;
//   * a right-click in the pill and the toast opens no context menu (the workspace page is the
//     control: there it does).
// Runs under tests/desktop/rig.sh in a development build (only that admits http workspace pages).

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "config/app_config.hpp"
#include "fake_browser.hpp"
#include "framework/app.hpp"
#include "framework/platform.hpp"
#include "support/app_driver.hpp"
#include "support/app_tests.hpp"
#include "support/page_script.hpp"
#include "support/view_place.hpp"
#include "web_window.hpp"

namespace {

using namespace std::chrono_literals;
using framework::JsonValue;
using wexlor::desktop::ChildProcess;
using wexlor::desktop::FakeBrowser;
using wexlor::desktop::g_app;
using wexlor::desktop::on_main;
using wexlor::desktop::view_place;

FakeBrowser* g_browser = nullptr;
ChildProcess* g_notifications = nullptr;

// ---- the workspace host ---------------------------------------------------------------------

// Serves one page per workspace subdomain and remembers every request as "host path".
class WorkspaceHost {
 public:
  WorkspaceHost() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::string host = request.get_header_value("Host");
      host = host.substr(0, host.find(':'));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(host + " " + request.path);
      }
      if (request.path != "/" && request.path != "/guide") {
        response.status = 404;
        return;
      }
      response.set_content(page(host + request.path), "text/html; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~WorkspaceHost() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  WorkspaceHost(const WorkspaceHost&) = delete;
  WorkspaceHost& operator=(const WorkspaceHost&) = delete;

  int port() const { return port_; }
  std::string origin(const std::string& subdomain) const {
    return "http://" + subdomain + ".wexlor.localhost:" + std::to_string(port_);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool served(const std::string& request) const {
    for (const auto& seen : requests()) {
      if (seen == request) return true;
    }
    return false;
  }

 private:
  // Big links at the top of the page, one under the other, so each has a clear place to click.
  std::string page(const std::string& title) const {
    return "<!doctype html><html><head><title>" + title +
           "</title><style>body{margin:0;font:20px sans-serif}a{display:block;width:400px;height:50px;"
           "line-height:50px}</style></head><body>"
           "<a id=external href=\"https://external.example/pricing?plan=team\">Pricing</a>"
           "<a id=new-tab href=\"/reports/weekly\" target=_blank>Weekly report</a>"
           "<a id=docs href=\"" +
           origin("docs") + "/guide\">Guide</a><div id=empty style=\"height:400px\"></div></body></html>";
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

WorkspaceHost* g_host = nullptr;

// ---- the application's windows ----------------------------------------------------------------

std::string in_page(const std::string& label, const std::string& body) {
  return wexlor::desktop::run_in_page(*g_app, label, body, 10s);
}

std::string location_of_main() {
  auto answer = JsonValue::parse(in_page("main", "return location.href;"), nullptr, false);
  return answer.is_string() ? answer.get<std::string>() : "";
}

// The page of `label` has loaded and its page interface answers.
bool page_ready(const std::string& label, std::chrono::seconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (in_page(label, "return document.readyState === 'complete' && typeof window.__WEXLOR__ === 'object';") ==
        "true") {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool main_at(const std::string& url, std::chrono::seconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (location_of_main() == url) return page_ready("main");
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Puts `main` on the workspace start page and marks this visit of it, so a reload or any
// navigation afterwards shows as a lost mark.
bool start_page_marked(const std::string& mark) {
  const std::string start = g_host->origin("app") + "/";
  if (location_of_main() != start) {
    in_page("main", "location.href = " + JsonValue(start).dump() + "; return true;");
    if (!main_at(start)) return false;
  }
  return page_ready("main") &&
         in_page("main", "window.__visit = " + JsonValue(mark).dump() + "; return true;") == "true";
}

std::string visit_mark() {
  auto answer = JsonValue::parse(in_page("main", "return window.__visit || '';"), nullptr, false);
  return answer.is_string() ? answer.get<std::string>() : "";
}

bool show(const std::string& label) {
  const bool shown = on_main(*g_app, [&] {
    auto window = g_app->get_window(label);
    return window && window->show().ok();
  });
  if (!shown) return false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (view_place(*g_app, label)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A real click (XTest) at a point of `label`'s page, in CSS pixels from its top left corner
// (the rig's screen has scale 1). Fails when another window is under that point.
::testing::AssertionResult click_at(const std::string& label, int page_x, int page_y, int button) {
  auto at = view_place(*g_app, label);
  if (!at) return ::testing::AssertionFailure() << label << " is not on the screen";
  const int x = at->x + page_x;
  const int y = at->y + page_y;
  // Not --sync: it waits for the pointer to move and hangs when it is there already.
  if (std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)).c_str()) != 0) {
    return ::testing::AssertionFailure() << "xdotool mousemove failed";
  }
  bool over = false;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!over && std::chrono::steady_clock::now() < deadline) {
    over = on_main(*g_app, [&] {
      auto window = std::dynamic_pointer_cast<framework::linux_backend::GtkWebWindow>(g_app->get_window(label));
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
      int px = -1;
      int py = -1;
      gdk_device_get_position(pointer, nullptr, &px, &py);
      GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
      return window && px == x && py == y && under != nullptr &&
             gdk_window_get_toplevel(under) == gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
    });
    if (!over) std::this_thread::sleep_for(20ms);
  }
  if (!over) return ::testing::AssertionFailure() << "another window is under " << label << " at " << x << "," << y;
  if (std::system(("xdotool click " + std::to_string(button)).c_str()) != 0) {
    return ::testing::AssertionFailure() << "xdotool click failed";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult click_element(const std::string& selector, int button) {
  auto centre = JsonValue::parse(in_page("main", "const r = document.querySelector(" + JsonValue(selector).dump() +
                                                     ").getBoundingClientRect(); return [Math.round(r.x + r.width / "
                                                     "4), Math.round(r.y + r.height / 2)];"),
                                 nullptr, false);
  if (!centre.is_array() || centre.size() != 2) return ::testing::AssertionFailure() << "no element " << selector;
  return click_at("main", centre[0].get<int>(), centre[1].get<int>(), button);
}

class WorkspaceWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The first start's setup window sits where the workspace window opens.
    on_main(*g_app, [] {
      if (auto onboarding = g_app->get_window("onboarding")) (void)onboarding->hide();
      return true;
    });
    shown_ = show("main") && page_ready("main");
  }
  void SetUp() override { ASSERT_TRUE(shown_) << "the workspace window did not come up with its page"; }
  static inline bool shown_ = false;
};

// ---- links ------------------------------------------------------------------------------------

TEST_F(WorkspaceWindow, LinksThatLeaveTheWorkspaceOpenInTheSystemBrowserAndThePageStays) {
  struct Case {
    std::string name;
    std::string selector;
    int button;
    std::string handed_over;  // the fake browser's record
  };
  const std::vector<Case> cases = {
      {"a link out of the workspace", "#external", 1, "handler https://external.example/pricing?plan=team"},
      {"a new-tab link to a workspace page", "#new-tab", 1, "handler " + g_host->origin("app") + "/reports/weekly"},
      {"a middle click on a workspace link", "#docs", 2, "handler " + g_host->origin("docs") + "/guide"},
  };
  const std::string start = g_host->origin("app") + "/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_page_marked(c.name));
    const std::size_t before = g_browser->records().size();
    ASSERT_TRUE(click_element(c.selector, c.button));
    auto records = g_browser->records_once(before + 1, 10s);
    ASSERT_EQ(records.size(), before + 1) << "nothing was handed to the system browser";
    EXPECT_EQ(records.back(), c.handed_over);
    // Time enough for a navigation the click might still have started.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(location_of_main(), start);
    EXPECT_EQ(visit_mark(), c.name) << "the page was loaded again";
    EXPECT_EQ(g_browser->records().size(), before + 1);
  }
  EXPECT_FALSE(g_host->served("app.wexlor.localhost /reports/weekly")) << "the new-tab page was loaded in the app";
  EXPECT_FALSE(g_host->served("docs.wexlor.localhost /guide")) << "the middle click loaded the page in the app";
}

TEST_F(WorkspaceWindow, ALinkToAnotherWorkspaceSubdomainLoadsInPlace) {
  ASSERT_TRUE(start_page_marked("in place"));
  const std::size_t handed_over = g_browser->records().size();
  ASSERT_TRUE(click_element("#docs", 1));
  const std::string guide = g_host->origin("docs") + "/guide";
  ASSERT_TRUE(main_at(guide)) << "main is at " << location_of_main();
  EXPECT_TRUE(g_host->served("docs.wexlor.localhost /guide"));
  EXPECT_EQ(in_page("main", "return document.title;"), "\"docs.wexlor.localhost/guide\"");
  EXPECT_EQ(g_browser->records().size(), handed_over) << "the workspace page went to the system browser";

  // The new page has the handler again: its link out goes to the system browser.
  ASSERT_TRUE(click_element("#external", 1));
  auto records = g_browser->records_once(handed_over + 1, 10s);
  ASSERT_EQ(records.size(), handed_over + 1);
  EXPECT_EQ(records.back(), "handler https://external.example/pricing?plan=team");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(location_of_main(), guide);
}

// ---- notifications ----------------------------------------------------------------------------

TEST_F(WorkspaceWindow, PageNotificationsBecomeDesktopNotifications) {
  ASSERT_TRUE(start_page_marked("notifications"));
  EXPECT_EQ(in_page("main", "return [Notification.permission, await Notification.requestPermission()];"),
            R"(["granted","granted"])");
  struct Case {
    std::string script;
    std::string title;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"new Notification('Build finished', { body: 'All 12 checks passed', tag: 'ci' })", "Build finished",
       "All 12 checks passed"},
      {"new Notification('Reminder')", "Reminder", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::size_t from = g_notifications->line_count();
    ASSERT_EQ(in_page("main", c.script + "; return true;"), "true");
    auto line = g_notifications->wait_line(
        [&](const std::string& l) {
          auto note = JsonValue::parse(l, nullptr, false);
          return note.is_object() && note.value("title", "") == c.title;
        },
        10s, {}, from);
    ASSERT_TRUE(line) << "no notification reached the daemon";
    auto note = JsonValue::parse(*line);
    EXPECT_EQ(note["body"], c.body);
    EXPECT_EQ(note["app"], "Wexlor") << "not the application's own notification";
  }
}

// A page that fires many notifications at once past the limit, or without their arguments: every
// call is answered (the ones past the limit refused), and the application lives on.
TEST_F(WorkspaceWindow, EveryRefusalOfManyNotificationsInFlightReachesThePage) {
  ASSERT_TRUE(start_page_marked("bursts"));
  const std::string dropped = "Notification dropped: too many notifications";
  const std::string undecoded =
      "invalid args `title` for command `show_notification`: command show_notification missing required key title";
  struct Burst {
    int calls;
    bool with_arguments;
  };
  const Burst bursts[] = {{6, true}, {2, true}, {4, true}, {8, true}, {32, true}, {8, false}};
  for (const Burst& burst : bursts) {
    const std::string name = std::to_string(burst.calls) + (burst.with_arguments ? " calls" : " bare calls");
    SCOPED_TRACE(name);
    const std::string args = burst.with_arguments ? "{ title: 't', body: 'b' }" : "undefined";
    const std::string answer = in_page(
        "main", "const calls = []; for (let i = 0; i < " + std::to_string(burst.calls) +
                    "; i++) calls.push(window.__WEXLOR__.invoke('show_notification', " + args +
                    ").then(() => 'ok', (e) => 'err:' + e));"
                    "const counts = {}; for (const o of await Promise.all(calls)) counts[o] = (counts[o] || 0) + 1;"
                    "return counts;");
    auto counts = JsonValue::parse(answer, nullptr, false);
    ASSERT_TRUE(counts.is_object()) << answer;
    int answered = 0;
    for (const auto& outcome : counts.items()) answered += outcome.value().get<int>();
    EXPECT_EQ(answered, burst.calls) << answer;
    if (!burst.with_arguments) {
      EXPECT_EQ(counts, (JsonValue{{"err:" + undecoded, burst.calls}}));
    } else if (burst.calls > 5) {
      // At most five in ten seconds are shown.
      EXPECT_GE(counts.value("err:" + dropped, 0), burst.calls - 5) << answer;
    }
  }
  EXPECT_TRUE(page_ready("main")) << "the application no longer answers";
}

// ---- context menus ----------------------------------------------------------------------------

// The context menus the web engine offered, per case (static: the views' handlers keep them).
std::atomic<int> g_menus_offered[3];

TEST_F(WorkspaceWindow, ARightClickInThePillAndTheToastOpensNoContextMenu) {
  struct Case {
    std::string label;
    bool menu;
  };
  const std::vector<Case> cases = {{"main", true}, {"pill", false}, {"toast", false}};
  static_assert(std::size(g_menus_offered) >= 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    if (c.label != "main") {
      ASSERT_TRUE(show(c.label));
    }
    ASSERT_TRUE(page_ready(c.label));
    std::atomic<int>* offered = &g_menus_offered[i];
    ASSERT_TRUE(on_main(*g_app, [&] {
      auto window = std::dynamic_pointer_cast<framework::linux_backend::GtkWebWindow>(g_app->get_window(c.label));
      if (!window) return false;
      // Counted, then kept off the screen: a menu popped up would hold the pointer.
      g_signal_connect(window->web_view(), "context-menu",
                       G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                      gpointer counter) -> gboolean {
                         ++*static_cast<std::atomic<int>*>(counter);
                         return TRUE;
                       }),
                       offered);
      return true;
    }));
    // What the page itself receives, ahead of any of its own listeners.
    ASSERT_EQ(in_page(c.label,
                      "window.__rightClicks = 0; window.addEventListener('contextmenu', () => "
                      "window.__rightClicks++, true); return true;"),
              "true");
    auto at = view_place(*g_app, c.label);
    ASSERT_TRUE(at);
    ASSERT_TRUE(click_at(c.label, at->width / 2, c.label == "main" ? 500 : at->height / 2, 3));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (in_page(c.label, "return window.__rightClicks;") != "1" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(in_page(c.label, "return window.__rightClicks;"), "1") << "the right-click did not reach the page";
    const auto settle = std::chrono::steady_clock::now() + 1s;
    while (*offered == 0 && std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(*offered > 0, c.menu) << *offered << " context menus";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before the toolkit reads the desktop's application database.
  g_browser = FakeBrowser::install_in_rig({"http", "https", "mailto"});
  if (g_browser == nullptr) return 1;
  static ChildProcess notifications({WEXLOR_FAKE_NOTIFICATIONS});
  if (!notifications.wait_line([](const std::string& l) { return l == "ready"; }, 10s)) {
    std::fprintf(stderr, "the notification daemon did not come up\n");
    return 1;
  }
  g_notifications = &notifications;
  static WorkspaceHost host;
  if (host.port() <= 0) {
    std::fprintf(stderr, "the workspace host could not listen\n");
    return 1;
  }
  g_host = &host;
  ::setenv("WEXLOR_URL", (host.origin("app") + "/").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)

  wexlor::desktop::run_app_tests(argc, argv);
}
