// Outcome toasts and the level forwarder on a started sim desktop (virtual clock).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/channel.hpp"
#include "audio/level_meter.hpp"
#include "commands/audio.hpp"
#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/sim.hpp"
#include "lib/run.hpp"
#include "support/sim_app.hpp"
#include "window_manager.hpp"

namespace feedback_test {

using namespace std::chrono_literals;
using framework::Clock;
using framework::JsonValue;
using ::testing::ElementsAre;
using wexlor::commands::audio::show_toast_feedback;
using wexlor::testing::SimDesktop;
namespace channel = wexlor::audio::channel;
namespace level_meter = wexlor::audio::level_meter;

class Started {
 public:
  Started() {
    auto started = wexlor::lib::start(desktop_.platform());
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error_text());
    if (started.ok()) app_ = *started;
    sim().settle();
  }

  framework::App& app() { return *app_; }
  std::shared_ptr<framework::App> handle() { return app_; }
  framework::sim::SimPlatform& sim() { return desktop_.platform(); }
  framework::sim::WindowRecord record(const std::string& label) {
    auto found = sim().window(label);
    EXPECT_TRUE(found) << label;
    return found ? *found : framework::sim::WindowRecord{};
  }
  bool toast_visible() { return record("toast").visible; }
  // Payloads of `event` that reached the page of `label`, as JSON text.
  std::vector<std::string> payloads(const std::string& label, const std::string& event) {
    std::vector<std::string> out;
    for (const auto& e : record(label).events) {
      if (e.event == event) out.push_back(e.payload.dump());
    }
    return out;
  }

 private:
  SimDesktop desktop_;
  std::shared_ptr<framework::App> app_;
};

// ---- toasts ----

TEST(ToastFeedback, BothFormsBroadcastShowWithoutFocusAndHideOnTime) {
  struct Case {
    const char* event;
    std::optional<std::string> text;
    std::uint64_t duration_ms;
    const char* payload;
  };
  const Case cases[] = {
      {"recording-stopped-silence", std::nullopt, 2000, "null"},
      {"recording-error", "Microphone busy", 2500, R"("Microphone busy")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    Started shell;
    if (c.text) {
      show_toast_feedback(shell.app(), c.event, *c.text, c.duration_ms);
    } else {
      show_toast_feedback(shell.app(), c.event, c.duration_ms);
    }
    shell.sim().pump();
    // Broadcast: every window's page hears it, not only the toast.
    EXPECT_THAT(shell.payloads("toast", c.event), ElementsAre(c.payload));
    EXPECT_THAT(shell.payloads("pill", c.event), ElementsAre(c.payload));
    EXPECT_TRUE(shell.toast_visible());
    EXPECT_FALSE(shell.record("toast").focused);

    shell.sim().advance(std::chrono::milliseconds(c.duration_ms) - 1ms);
    EXPECT_TRUE(shell.toast_visible());
    shell.sim().advance(1ms);
    EXPECT_FALSE(shell.toast_visible());
  }
}

TEST(ToastFeedback, EarlierHideTaskCutsALaterToastShort) {
  Started shell;
  show_toast_feedback(shell.app(), "recording-too-short", "No audio captured", 2000);
  shell.sim().advance(1500ms);
  show_toast_feedback(shell.app(), "transcription-error", "Transcription unavailable", 2500);
  shell.sim().pump();
  EXPECT_TRUE(shell.toast_visible());
  shell.sim().advance(500ms);
  EXPECT_FALSE(shell.toast_visible());  // the first task, not postponed by the second toast

  // The second task still runs: shown again in between, hidden at its own time.
  ASSERT_TRUE(shell.app().get_window("toast")->show().ok());
  shell.sim().advance(1999ms);
  EXPECT_TRUE(shell.toast_visible());
  shell.sim().advance(1ms);
  EXPECT_FALSE(shell.toast_visible());
}

TEST(ToastFeedback, ZeroDurationHidesAtTheTasksFirstRun) {
  Started shell;
  show_toast_feedback(shell.app(), "info", "Please provide a command after 'Hey Kuv'", 0);
  shell.sim().pump();
  EXPECT_FALSE(shell.toast_visible());
  EXPECT_THAT(shell.record("toast").calls, ::testing::IsSupersetOf({"show", "hide"}));
}

TEST(ToastFeedback, WithoutAToastWindowTheEventStillGoesOut) {
  Started shell;
  ASSERT_TRUE(shell.app().get_window("toast")->destroy().ok());
  shell.sim().pump();
  const auto before = shell.app().runtime().next_deadline();
  show_toast_feedback(shell.app(), "paste-error", "Paste failed - text in clipboard", 2500);
  shell.sim().pump();
  EXPECT_THAT(shell.payloads("pill", "paste-error"), ElementsAre(R"("Paste failed - text in clipboard")"));
  EXPECT_EQ(shell.app().runtime().next_deadline(), before);  // no hide task waits
}

TEST(ToastFeedback, ToastClosedWhileTheHideTaskSleeps) {
  Started shell;
  show_toast_feedback(shell.app(), "recording-no-speech", "No speech detected", 2000);
  shell.sim().pump();
  ASSERT_TRUE(shell.app().get_window("toast")->destroy().ok());
  shell.sim().advance(2000ms);
  EXPECT_TRUE(shell.sim().settle());
  EXPECT_EQ(shell.app().get_window("toast"), nullptr);
}

// ---- level forwarder ----

// The forwarder runs on the test thread over levels already queued, reading its instants from a
// script: one for its start, then one per level.
TEST(LevelForwarder, SendsOnlyChangesAboveFiveHundredthsAtMostEveryTenthOfASecond) {
  Started shell;
  struct Step {
    double level;
    Clock::duration at;  // since the forwarder started
  };
  const Step steps[] = {
      {0.04, 200ms},  // change too small
      {0.06, 100ms},  // 100 ms since the start: sent
      {0.5, 150ms},   // 50 ms since the last send: dropped
      {0.5, 200ms},   // sent
      {0.54, 400ms},  // change too small
      {0.56, 250ms},  // 50 ms since 0.5 was sent: dropped
      {0.56, 300ms},  // sent
      {0.95, 300ms},  // 0 ms since the last send: dropped
  };
  auto [tx, rx] = channel::make_channel<double>(level_meter::kLevelChannelCapacity);
  const Clock::time_point start = Clock::now();
  std::deque<Clock::time_point> script{start};
  for (const Step& s : steps) {
    ASSERT_EQ(tx.send(s.level), channel::SendError::None);
    script.push_back(start + s.at);
  }
  tx.reset();
  auto now = [&script] {
    const Clock::time_point at = script.front();
    if (script.size() > 1) script.pop_front();
    return at;
  };
  level_meter::forward_audio_levels(std::move(rx), wexlor::window_manager::audio_level_sink(shell.handle()),
                                    now);  // returns: no sender left
  shell.sim().pump();
  EXPECT_THAT(shell.payloads("pill", "audio-level"), ElementsAre("0.06", "0.5", "0.56"));
  EXPECT_EQ(script.size(), 1u);  // one reading per level, none skipped
}

// On its own thread, as in a recording: the send toward a missing pill is dropped, and the thread
// ends once the recorder's and the meter's sending ends are both gone.
TEST(LevelForwarder, MissingPillIsIgnoredAndTheThreadEndsWithItsSenders) {
  Started shell;
  ASSERT_TRUE(shell.app().get_window("pill")->destroy().ok());
  shell.sim().pump();
  auto [recorder_end, rx] = channel::make_channel<double>(level_meter::kLevelChannelCapacity);
  auto meter_end = recorder_end;
  const Clock::time_point start = Clock::now();
  std::atomic<int> readings{0};
  std::atomic<bool> done{false};
  std::thread forwarder([receiver = std::move(rx), app = shell.handle(), start, &readings, &done]() mutable {
    // Start, then one second later for every level: each is due.
    auto now = [&] { return readings++ == 0 ? start : start + 1s; };
    level_meter::forward_audio_levels(std::move(receiver), wexlor::window_manager::audio_level_sink(std::move(app)),
                                      now);
    done = true;
  });
  EXPECT_EQ(meter_end.send(0.9), channel::SendError::None);
  meter_end.reset();
  EXPECT_EQ(recorder_end.send(0.1), channel::SendError::None);
  recorder_end.reset();
  // The main thread keeps turning while the forwarder's sends go through it.
  for (int i = 0; i < 10'000 && !done; ++i) {
    shell.sim().pump();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(done) << "the forwarder outlived its senders";
  forwarder.join();
  EXPECT_EQ(readings, 3);  // both levels were read and judged
}

}  // namespace feedback_test
