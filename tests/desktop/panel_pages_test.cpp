// The built pill and toast pages in the application's own floating panels on WebKitGTK, under a
// headless X server: the start-up windows are made as the application makes them (the embedded
// pages behind their policy, the panel conversion), driven with the events the recorder and the
// delivery task send, and photographed by the web engine with a transparent background. The
// pictures are checked by their pixels and kept in panel-shots/ for a person to look at.
// Runs under tests/desktop/rig.sh.

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands/table.hpp"
#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "framework/platform.hpp"
#include "lib/startup_windows.hpp"

#include "../support/stand_in_commands.hpp"
#include "support/pump.hpp"
#include "support/test_platform.hpp"
#include "support/view_script.hpp"
#include "support/web_snapshot.hpp"

namespace {

using namespace std::chrono_literals;
using framework::App;
using framework::CommandCall;
using framework::JsonValue;
using wexlor::desktop::pump_for;
using wexlor::desktop::pump_until;
using wexlor::desktop::view_of;

// ---- reading the pictures ---------------------------------------------------------------------

struct Pixel {
  int r, g, b, a;
};

// A snapshot as straight (not premultiplied) RGBA.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<Pixel> pixels;
  Pixel at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

Image read_surface(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  Image image;
  image.width = cairo_image_surface_get_width(surface);
  image.height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < image.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t argb = row[x];
      const int a = static_cast<int>(argb >> 24);
      auto straight = [a](std::uint32_t c) { return a == 0 ? 0 : static_cast<int>(std::min(255u, c * 255u / a)); };
      image.pixels.push_back({straight((argb >> 16) & 0xff), straight((argb >> 8) & 0xff), straight(argb & 0xff), a});
    }
  }
  return image;
}

using PixelTest = std::function<bool(Pixel)>;
const PixelTest kBright = [](Pixel p) { return p.a > 200 && p.r > 150 && p.g > 150 && p.b > 150; };
const PixelTest kGreen = [](Pixel p) { return p.a > 200 && p.g > p.r + 60 && p.g > p.b + 30; };
const PixelTest kRed = [](Pixel p) { return p.a > 200 && p.r > p.g + 60 && p.r > p.b + 40; };
// A white mark at any opacity over the black capsule.
const PixelTest kLit = [](Pixel p) {
  return p.a > 200 && p.r > 60 && std::abs(p.r - p.g) < 20 && std::abs(p.r - p.b) < 20;
};
const PixelTest kOpaqueDark = [](Pixel p) { return p.a > 240 && p.r < 40 && p.g < 40 && p.b < 40; };

int count(const Image& image, const PixelTest& test) {
  return static_cast<int>(std::count_if(image.pixels.begin(), image.pixels.end(), test));
}

// Whether the window's edge shows the desktop through: the top corners fully clear and every
// border pixel clear or at most a shadow's faint edge, never a painted background.
bool transparent_border(const Image& image, int max_alpha = 60) {
  if (image.at(0, 0).a != 0 || image.at(image.width - 1, 0).a != 0) return false;
  for (int x = 0; x < image.width; ++x) {
    if (image.at(x, 0).a > max_alpha || image.at(x, image.height - 1).a > max_alpha) return false;
  }
  for (int y = 0; y < image.height; ++y) {
    if (image.at(0, y).a > max_alpha || image.at(image.width - 1, y).a > max_alpha) return false;
  }
  return true;
}

// Runs of columns holding matching pixels, left to right, each with its tallest column: the
// pill's bars.
std::vector<int> column_runs(const Image& image, const PixelTest& test) {
  std::vector<int> runs;
  bool in_run = false;
  for (int x = 0; x < image.width; ++x) {
    int top = -1;
    int bottom = -1;
    for (int y = 0; y < image.height; ++y) {
      if (!test(image.at(x, y))) continue;
      if (top < 0) top = y;
      bottom = y;
    }
    const int height = top < 0 ? 0 : bottom - top + 1;
    if (height == 0) {
      in_run = false;
    } else if (in_run) {
      runs.back() = std::max(runs.back(), height);
    } else {
      runs.push_back(height);
      in_run = true;
    }
  }
  return runs;
}

// The bubble's extent along the middle row: its opaque pixels.
struct Span {
  int left;
  int right;
  int width() const { return right - left; }
};
Span bubble_span(const Image& image) {
  Span span{image.width, -1};
  const int y = image.height / 2;
  for (int x = 0; x < image.width; ++x) {
    if (image.at(x, y).a > 240) {
      span.left = std::min(span.left, x);
      span.right = std::max(span.right, x);
    }
  }
  return span;
}

// ---- the engine -------------------------------------------------------------------------------

// Runs a script in the page's own world and reads its answer as a truth value.
bool page_says(WebKitWebView* view, const std::string& script) {
  const auto value = wexlor::desktop::evaluate_now(view, script, 10s);
  return value && jsc_value_to_boolean(value.get()) != FALSE;
}

// Whether the page has a listener for every one of these events.
bool listening_to(WebKitWebView* view, const std::vector<std::string>& events) {
  std::string list = "[";
  for (const auto& event : events) list += "\"" + event + "\",";
  list += "]";
  return page_says(view,
                   "(() => { const i = window.__WEXLOR_INTERNALS__; if (!i || !i.subscriptions) return false;"
                   " const on = new Set([...i.subscriptions.values()].map((s) => s.event));"
                   " return " +
                       list + ".every((e) => on.has(e)); })()");
}

const std::filesystem::path kShots = WEXLOR_PANEL_SHOTS_DIR;

// The engine's picture of what the view shows, with the window's own transparency; also saved
// as <name>.png.
Image snapshot(WebKitWebView* view, const std::string& name) {
  std::string why;
  const auto surface = wexlor::desktop::snapshot_now(view, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, 10s, why);
  if (!why.empty()) ADD_FAILURE() << "no snapshot: " << why;
  if (!surface) {
    ADD_FAILURE() << "no snapshot of " << name;
    return {};
  }
  wexlor::desktop::save_png(surface.get(), kShots / (name + ".png"));
  return read_surface(surface.get());
}

// ---- the application ----------------------------------------------------------------------------

class PanelPagesDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(kShots);
    // `main` is made too, as at every start; it has nothing to reach here and stays blank.
    setenv("WEXLOR_URL", "https://app.wexlor.localhost:9/", 1);
    platform_ = wexlor::desktop::make_test_platform("com.wexlor.desktop-test", "").release();

    auto context = wexlor::config::build_context(wexlor::commands::table::own_command_names());
    ASSERT_FALSE(context.framework_scripts.empty()) << "the page build is needed for these tests";
    context.config.windows.clear();

    // The native side of the pages: the recorder is idle, the settings are the defaults.
    framework::AppBuilder builder(*platform_);
    builder.commands(wexlor::testing::stand_in_commands(
        {"get_current_recording_state", "get_settings", "hide_toast_window"}, [](App&, CommandCall& call) {
          std::lock_guard lock(calls_mutex_);
          calls_.push_back(call.command);
          if (call.command == "get_current_recording_state") {
            call.responder->resolve(JsonValue{{"state", "idle"}, {"error", nullptr}});
          } else if (call.command == "get_settings") {
            call.responder->resolve(JsonValue{
                {"hotkey", "CommandOrControl+Shift+Space"}, {"recording_mode", "toggle"}, {"language", "en"}});
          } else if (call.command == "hide_toast_window") {
            call.responder->resolve(nullptr);
          } else {
            return false;
          }
          return true;
        }));
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built.ok()) << built.error_text();
    app_ = new std::shared_ptr<App>(*built);
    auto windows = wexlor::lib::create_startup_windows(**app_);
    ASSERT_TRUE(windows.ok()) << windows.error_text();
  }

  // Shows the panel as a recording or a delivery does and waits until its page listens to these.
  static WebKitWebView* open_panel(const std::string& label, const std::vector<std::string>& events) {
    auto window = (*app_)->get_window(label);
    if (!window) {
      ADD_FAILURE() << "no " << label << " window";
      return nullptr;
    }
    EXPECT_TRUE(window->show().ok());
    WebKitWebView* view = view_of(window);
    const bool ready = pump_until([&] { return listening_to(view, events); }, 30s);
    EXPECT_TRUE(ready) << "the " << label << " page never listened to its events";
    if (!ready) return nullptr;
    // The first frame after the page's styles apply.
    pump_for(300ms);
    return view;
  }

  static void emit(const std::string& event, const JsonValue& payload = nullptr) {
    ASSERT_TRUE((*app_)->emit(event, payload).ok()) << event;
  }

  static inline framework::Platform* platform_ = nullptr;
  static inline std::shared_ptr<App>* app_ = nullptr;  // left for the process end, like the platform
  static inline std::mutex calls_mutex_;
  static inline std::vector<std::string> calls_;
};

TEST_F(PanelPagesDesktop, PillDrawsDotsAtRestTallerBarsAtAHighLevelAndRestsWhileTranscribing) {
  WebKitWebView* view =
      open_panel("pill", {"recording-state-changed", "recording-started", "transcription-started", "recording-error"});
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(webkit_web_view_get_title(view), "Wexlor Recording");

  const Image idle = snapshot(view, "pill-idle");
  ASSERT_EQ(idle.width, 120);
  ASSERT_EQ(idle.height, 50);
  EXPECT_TRUE(transparent_border(idle)) << "the pill window paints outside its capsule";
  EXPECT_TRUE(kOpaqueDark(idle.at(60, 25 - 7))) << "no capsule above the bars";
  const auto dots = column_runs(idle, kBright);
  ASSERT_EQ(dots.size(), 4u) << "four dots at rest";
  for (int height : dots) EXPECT_LE(height, 6);

  emit("recording-started");
  ASSERT_TRUE(pump_until([&] { return listening_to(view, {"audio-level"}); }, 10s))
      << "the pill does not follow the level while listening";
  auto heights = [&](double level, const std::string& name) {
    for (int i = 0; i < 8; ++i) {
      emit("audio-level", level);
      pump_for(100ms);
    }
    return column_runs(snapshot(view, name), kBright);
  };
  const auto low = heights(0.1, "pill-listening-low");
  const auto high = heights(0.95, "pill-listening-high");
  ASSERT_EQ(low.size(), 4u);
  ASSERT_EQ(high.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GT(high[i], low[i]) << "bar " << i;
    EXPECT_LE(high[i], 11) << "bar " << i << " grew past the row";
  }
  EXPECT_GE(std::min(high[1], high[2]), 9) << "the middle bars stay short at a high level";

  emit("transcription-started");
  pump_for(500ms);
  const auto busy = column_runs(snapshot(view, "pill-transcribing"), kLit);
  ASSERT_EQ(busy.size(), 4u);
  for (int height : busy) EXPECT_LE(height, 6) << "bars still move while transcribing";
}

TEST_F(PanelPagesDesktop, ToastDrawsItsBubbleAndTextForMessagesAndActions) {
  WebKitWebView* view = open_panel(
      "toast", {"recording-no-speech", "info", "action-started", "action-tool", "action-complete", "action-error"});
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(webkit_web_view_get_title(view), "Wexlor Feedback");

  const Image empty = snapshot(view, "toast-empty");
  ASSERT_EQ(empty.width, 400);
  ASSERT_EQ(empty.height, 48);
  EXPECT_TRUE(transparent_border(empty));
  const Span empty_span = bubble_span(empty);
  const int empty_text = count(empty, kBright);

  auto settle = [] { pump_for(400ms); };
  emit("recording-no-speech", "No speech detected");
  settle();
  const Image message = snapshot(view, "toast-message");
  EXPECT_TRUE(transparent_border(message)) << "the toast window paints outside its bubble";
  const Span message_span = bubble_span(message);
  EXPECT_GT(message_span.width(), empty_span.width() + 60) << "the bubble did not widen for its text";
  EXPECT_GT(count(message, kBright), empty_text + 100) << "the message text is not drawn";
  EXPECT_TRUE(kOpaqueDark(message.at((message_span.left + message_span.right) / 2, 10)));

  emit("info", "Please provide a command after 'Hey Kuv'");
  settle();
  const Image info = snapshot(view, "toast-info");
  EXPECT_GT(bubble_span(info).width(), message_span.width()) << "the longer hint is not shown";

  emit("action-started", "Working on it");
  emit("action-tool", JsonValue{{"tool_name", "createTask"}});
  settle();
  const Image progress = snapshot(view, "toast-action-progress");
  EXPECT_GT(count(progress, kBright), empty_text + 100);
  EXPECT_EQ(count(progress, kGreen), 0);

  emit("action-complete", "Task created");
  settle();
  const Image done = snapshot(view, "toast-action-complete");
  EXPECT_GT(count(done, kGreen), 15) << "no green mark for success";

  emit("action-error", JsonValue{{"step_name", "x"}, {"details", "boom"}});
  settle();
  const Image failed = snapshot(view, "toast-action-failed");
  EXPECT_GT(count(failed, kRed), 40) << "no red mark for failure";
  EXPECT_EQ(count(failed, kGreen), 0);
  EXPECT_TRUE(transparent_border(failed));
}

}  // namespace
