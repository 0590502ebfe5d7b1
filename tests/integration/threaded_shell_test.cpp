// The shell on real threads: a sim desktop in its threaded mode (a worker pool, a main loop on a
// thread of its own, real time), so sends from other threads, waits on the main thread, the
// pill-then-main lock order and the store's debounce run concurrently instead of in one pumped
// order. Each test bounds its run time and checks outcomes: what reached the pages, the final
// state, the file on disk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/audio.hpp"
#include "framework/app.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/main_thread.hpp"
#include "framework/sim.hpp"
#include "framework/store.hpp"
#include "services/stt_api.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "state_machine.hpp"
#include "support/closed_port.hpp"
#include "support/sim_app.hpp"
#include "support/tone.hpp"
#include "vocabulary/recorder.hpp"
#include "window_manager.hpp"

namespace threaded_shell_test {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using wexlor::state_machine::RecordingState;
using wexlor::testing::threaded_options;
using wexlor::testing::tone_100ms;

namespace audio = wexlor::commands::audio;

class ThreadedShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim().threaded());
    app_ = wexlor::testing::start_app(desktop_);
    ASSERT_TRUE(app_);
    ASSERT_TRUE(sim().wait_until([&] { return alive("pill") && alive("main") && alive("dashboard"); }));
  }
  void TearDown() override {
    // Every thread that could still reach the application ends before the application does.
    sim().shutdown();
    app_.reset();
  }

  framework::sim::SimPlatform& sim() { return desktop_.platform(); }
  framework::App& app() { return *app_; }
  bool alive(const std::string& label) {
    auto record = sim().window(label);
    return record && record->alive;
  }
  bool visible(const std::string& label) {
    auto record = sim().window(label);
    return record && record->alive && record->visible;
  }
  // The events of `name` the window's page has received so far, after the main thread ran what
  // was queued before.
  std::vector<framework::JsonValue> payloads(const std::string& label, const std::string& name) {
    sim().pump();
    std::vector<framework::JsonValue> out;
    auto record = sim().window(label);
    if (!record) return out;
    for (const auto& event : record->events) {
      if (event.event == name) out.push_back(event.payload);
    }
    return out;
  }
  framework::Result<framework::JsonValue> command(const std::string& name) {
    return wexlor::testing::call_command(app(), name);
  }

  wexlor::testing::SimDesktop desktop_{threaded_options()};
  std::shared_ptr<framework::App> app_;
};

// ---- event delivery from other threads ----

// What the pill was known to be, from the commands' side, when a level was sent. A send that
// starts and ends inside one Alive span must reach the pages; one inside one Closed span must be
// dropped; around a change either is right.
enum class PillPhase : std::uint64_t { Opening = 0, Alive = 1, Closing = 2, Closed = 3 };

struct Sent {
  int sender = 0;
  int seq = 0;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};

// Once the main loop has ended, a job posted to it is dropped unrun: the app's blocking wait ends
// with the same MainThreadGone as every other way of waiting for the main thread.
TEST_F(ThreadedShell, AWaitForTheMainThreadAfterItsLoopEndedFailsWithMainThreadGone) {
  sim().shutdown();
  bool gone = false;
  std::thread caller([&] {
    try {
      (void)app().dispatch_and_wait([] { return 1; });
    } catch (const framework::MainThreadGone&) {
      gone = true;
    }
  });
  caller.join();
  EXPECT_TRUE(gone);
}

TEST_F(ThreadedShell, LevelsFromOtherThreadsReachThePagesExactlyWhileThePillLives) {
  constexpr int kSenders = 4;
  constexpr int kCycles = 6;
  std::atomic<std::uint64_t> phase{(1U << 2) | static_cast<std::uint64_t>(PillPhase::Alive)};
  std::uint64_t generation = 1;
  const auto set_phase = [&](PillPhase p) { phase.store((++generation << 2) | static_cast<std::uint64_t>(p)); };
  std::atomic<bool> stop{false};

  // The forwarder's own sink, called the way its thread calls it (a level every 10 ms) by four
  // threads at once; each level spells its sender and number.
  std::vector<std::vector<Sent>> sent(kSenders);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      auto sink = wexlor::window_manager::audio_level_sink(app_);
      for (int seq = 0; !stop.load(); ++seq) {
        Sent record{s, seq, phase.load(), 0};
        sink(s * 100'000.0 + seq);
        record.after = phase.load();
        sent[s].push_back(record);
        std::this_thread::sleep_for(10ms);
      }
    });
  }

  // Meanwhile the pages' commands show, hide, show again and close the pill.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    set_phase(PillPhase::Opening);
    auto shown = command("show_pill_widget");
    ASSERT_TRUE(shown.ok()) << shown.error_text();
    set_phase(PillPhase::Alive);
    std::this_thread::sleep_for(40ms);
    auto hidden = command("hide_pill_widget");
    ASSERT_TRUE(hidden.ok()) << hidden.error_text();  // hidden, still there: levels still go out
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(command("show_pill_widget").ok());
    std::this_thread::sleep_for(30ms);
    set_phase(PillPhase::Closing);
    auto closed = command("close_pill_widget");
    ASSERT_TRUE(closed.ok()) << closed.error_text();
    ASSERT_TRUE(sim().wait_until([&] { return !alive("pill"); }, 5s));
    set_phase(PillPhase::Closed);
    std::this_thread::sleep_for(40ms);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the commands stalled behind the senders";
  }
  stop = true;
  for (auto& t : senders) t.join();

  // `main` lives throughout, so it hears every level that was sent at all, once, and in each
  // sender's order.
  std::map<int, std::vector<int>> heard;
  for (const auto& payload : payloads("main", "audio-level")) {
    ASSERT_TRUE(payload.is_number()) << payload.dump();
    const double value = payload.get<double>();
    heard[static_cast<int>(value / 100'000.0)].push_back(static_cast<int>(std::fmod(value, 100'000.0)));
  }
  std::size_t must_arrive = 0;
  std::size_t must_drop = 0;
  for (int s = 0; s < kSenders; ++s) {
    const auto& got = heard[s];
    for (std::size_t i = 1; i < got.size(); ++i) {
      ASSERT_LT(got[i - 1], got[i]) << "sender " << s << ": a level repeated or overtaken";
    }
    const std::set<int> got_set(got.begin(), got.end());
    for (const auto& record : sent[s]) {
      if (record.before != record.after) continue;
      const auto p = static_cast<PillPhase>(record.before & 3U);
      if (p == PillPhase::Alive) {
        ++must_arrive;
        EXPECT_TRUE(got_set.contains(record.seq)) << "sender " << s << " level " << record.seq << " was lost";
      } else if (p == PillPhase::Closed) {
        ++must_drop;
        EXPECT_FALSE(got_set.contains(record.seq)) << "sender " << s << " level " << record.seq << " had no pill";
      }
    }
  }
  // The storm really overlapped both kinds of span.
  EXPECT_GT(must_arrive, 40U);
  EXPECT_GT(must_drop, 20U);

  // The manager let go of the closed pill; a new one is built and hears levels again.
  auto manager = app().try_state<wexlor::state::AppState>()->get_window_manager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->get_pill_window(), nullptr);
  ASSERT_TRUE(command("show_pill_widget").ok());
  wexlor::window_manager::audio_level_sink(app_)(0.5);
  EXPECT_TRUE(sim().wait_until([&] {
    const auto got = payloads("pill", "audio-level");
    return !got.empty() && got.back() == framework::JsonValue(0.5);
  }));
}

// ---- the recording state ----

TEST_F(ThreadedShell, ConcurrentStateChangesEndWithThePagesShowingTheFinalState) {
  // Without a pill each change is broadcast exactly once.
  ASSERT_TRUE(command("close_pill_widget").ok());
  ASSERT_TRUE(sim().wait_until([&] { return !alive("pill"); }));
  const std::size_t before = payloads("main", "recording-state-changed").size();

  constexpr int kTasks = 4;
  constexpr int kRounds = 150;
  std::size_t updates = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Error and Idle with an error text are accepted from any state, so each round ends in
    // whichever change came last.
    std::vector<framework::TaskHandle> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(app().runtime().spawn([this, t, round] {
        const std::string text = "task " + std::to_string(t) + " round " + std::to_string(round);
        wexlor::state::update_recording_state(app(), t % 2 == 0 ? RecordingState::Error : RecordingState::Idle, text);
      }));
      ++updates;
    }
    // The main thread reads the state while they run, as the shortcut handler and the pages do.
    const auto read = sim().on_main([this] { return wexlor::state::get_recording_state(app()); });
    EXPECT_TRUE(read == RecordingState::Error || read == RecordingState::Idle);
    const auto answer = sim().invoke("main", "", "get_current_recording_state");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.value["state"] == "error" || answer.value["state"] == "idle") << answer.value.dump();
    for (auto& task : tasks) ASSERT_TRUE(task.wait().ok());

    // Once everything queued has run, the pages' last word is the state that holds.
    const auto heard = payloads("main", "recording-state-changed");
    ASSERT_FALSE(heard.empty());
    const auto final_state = sim().on_main([this] { return wexlor::state::get_recording_state(app()); });
    ASSERT_TRUE(final_state == RecordingState::Error || final_state == RecordingState::Idle);
    ASSERT_EQ(heard.back()["state"], final_state == RecordingState::Error ? "error" : "idle")
        << "round " << round << ": the pages were left showing an older state";
  }
  // Every change was broadcast once: none lost, none doubled.
  EXPECT_EQ(payloads("main", "recording-state-changed").size() - before, updates);
}

// ---- stores ----

constexpr int kChanges = 60;

// Writes its own key kChanges times, pausing 0-29 ms between changes so the 100 ms write sometimes
// fires between them and sometimes is postponed; every 7th change also saves at once. Task 0 also
// sets a passing key and removes it again at the end.
framework::Task<void> change_repeatedly(std::shared_ptr<framework::App> app, std::shared_ptr<framework::Store> store,
                                        int task) {
  for (int i = 0; i < kChanges; ++i) {
    store->set("key-" + std::to_string(task), i);
    if (task == 0) store->set("passing", i);
    if (task == 0 && i == kChanges - 1) store->remove("passing");
    if (i % 7 == 6) {
      auto saved = store->save();
      EXPECT_TRUE(saved.ok()) << saved.error_text();
    }
    co_await app->runtime().sleep(std::chrono::milliseconds((i * 13 + task * 7) % 30));
  }
}

TEST_F(ThreadedShell, StoreChangesAndSavesRacingTheDebounceLeaveTheLastValuesOnDisk) {
  auto opened = app().stores().open("race.json");
  ASSERT_TRUE(opened.ok()) << opened.error_text();
  auto store = *opened;

  constexpr int kTasks = 5;
  std::vector<framework::TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(app().runtime().spawn(change_repeatedly(app_, store, t)));
  }
  for (auto& task : tasks) ASSERT_TRUE(task.wait().ok());

  nlohmann::json expected = nlohmann::json::object();
  for (int t = 0; t < kTasks; ++t) expected["key-" + std::to_string(t)] = kChanges - 1;
  EXPECT_EQ(store->entries(), expected);
  const auto path = desktop_.data_dir() / "race.json";
  // The last change's write comes 100 ms after it.
  EXPECT_TRUE(sim().wait_until(
      [&] {
        const auto text = wexlor::testing::read_file(path);
        return nlohmann::json::parse(text, nullptr, false) == expected;
      },
      5s))
      << wexlor::testing::read_file(path);
  // Nothing later overwrites it with an older snapshot.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(nlohmann::json::parse(wexlor::testing::read_file(path), nullptr, false), expected);
  std::vector<std::string> leftovers;
  for (const auto& entry : std::filesystem::directory_iterator(desktop_.data_dir())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("race.json") && name != "race.json") leftovers.push_back(name);
  }
  EXPECT_THAT(leftovers, IsEmpty()) << "every write replaced the file whole";
}

// ---- stop against cancel ----

TEST_F(ThreadedShell, AStopAndACancelAtOnceEndIdleWithNothingDelivered) {
  // A transcription that gets started fails at once: nobody listens at its address.
  app().manage(std::make_shared<wexlor::services::stt_api::SttBaseUrl>(
      wexlor::services::stt_api::SttBaseUrl{"http://127.0.0.1:" + std::to_string(wexlor::testing::closed_port())}));
  auto recorder = app().try_state<wexlor::vocabulary::recorder::RecorderState>();
  const auto escape = *framework::parse_shortcut("Escape");
  const auto tone = tone_100ms();

  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    // A recording as a successful start leaves it.
    {
      std::lock_guard lock(recorder->mutex);
      ASSERT_TRUE(recorder->recorder.start_recording(std::nullopt, false).ok());
    }
    ASSERT_TRUE(sim().audio_input().wait_for_running_stream());
    wexlor::state::update_recording_state(app(), RecordingState::Starting, std::nullopt);
    wexlor::state::update_recording_state(app(), RecordingState::Recording, std::nullopt);
    ASSERT_TRUE(sim().on_main([&] { return app().get_window("pill")->show(); }).ok());
    ASSERT_TRUE(sim().on_main([&] { return sim().global_shortcuts().register_shortcut(escape); }).ok());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sim().audio_input().feed(std::span<const float>(tone)));

    // The pages send both at once; each runs as its own task.
    framework::sim::InvokeAnswer stopped;
    std::thread stopper([&] { stopped = sim().invoke("dashboard", "", "stop_recording"); });
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    const auto cancelled = sim().invoke("dashboard", "", "cancel_recording");
    stopper.join();
    ASSERT_TRUE(stopped.answered && cancelled.answered);
    EXPECT_TRUE(stopped.ok) << stopped.error;
    EXPECT_TRUE(cancelled.ok) << cancelled.error;

    // Whichever won, the dictation ends idle with the capture closed, Escape released and the pill
    // hidden, and the pages' last word is idle (a failed transcription gets there 2.5 s later).
    const bool ended = sim().wait_until(
        [&] {
          const auto states = payloads("dashboard", "recording-state-changed");
          return wexlor::state::get_recording_state(app()) == RecordingState::Idle && !states.empty() &&
                 states.back()["state"] == "idle" && !sim().audio_input().has_running_stream();
        },
        8s);
    ASSERT_TRUE(ended) << "round " << round << ": "
                       << wexlor::state_machine::log_name(wexlor::state::get_recording_state(app()));
    {
      std::lock_guard lock(recorder->mutex);
      EXPECT_FALSE(recorder->recorder.is_recording());
    }
    EXPECT_FALSE(sim().on_main([&] { return sim().global_shortcuts().is_registered(escape); }));
    EXPECT_TRUE(sim().wait_until([&] { return !visible("pill"); }, 2s));
    EXPECT_FALSE(sim().clipboard().content().has_value()) << "round " << round << ": text was delivered";
  }
}

// The stored credentials are loaded on a worker while the setup step builds the first menu and
// creates the tray item; whichever finishes first, the menu shown afterwards is a signed-in one.
TEST(ThreadedStart, TheTrayMenuAfterStartReflectsTheLoadedCredentials) {
  for (int start = 0; start < 20; ++start) {
    SCOPED_TRACE(start);
    wexlor::testing::SimDesktop desktop(threaded_options());
    wexlor::testing::write_file(desktop.data_dir() / "auth",
                                R"({"user_id":"u1","business_domain":"acme","business_id":"b1"})");
    desktop.platform().keychain().put(framework::KeychainItem{"com.wexlor.desktop", "access_token"}, "tok");
    auto app = wexlor::testing::start_app(desktop);
    ASSERT_TRUE(app);
    auto& sim = desktop.platform();
    const auto mode_enabled = [&] {
      auto record = sim.tray().record("main");
      if (!record) return false;
      const auto* mode = record->menu.find("recording_mode");
      return mode != nullptr && mode->enabled;
    };
    EXPECT_TRUE(sim.wait_until(mode_enabled, 5s));
    sim.shutdown();
  }
}

// Two shortcut changes at once: each released the same old grab and registered its own, and the
// grab the state forgot swallowed its chord until restart. Afterwards exactly one of the chords is
// grabbed, and it is the one the state holds.
TEST_F(ThreadedShell, ConcurrentShortcutChangesLeaveOnlyTheHeldShortcutGrabbed) {
  auto& shortcuts = sim().global_shortcuts();
  const std::vector<std::string> chords = {"CommandOrControl+Shift+Space", "CommandOrControl+Alt+J",
                                           "CommandOrControl+Alt+K"};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // The main thread is held until both calls are under way, so both reach their first wait on
    // it (where an unserialised change has already read the old shortcut) before either goes on.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    app_->dispatch([released] { released.wait(); });
    std::optional<framework::Result<framework::JsonValue>> a, b;
    std::thread first([&] {
      a = wexlor::testing::call_command(*app_, "set_global_shortcut", {{"shortcut", chords[1]}});
    });
    std::thread second([&] {
      b = wexlor::testing::call_command(*app_, "set_global_shortcut", {{"shortcut", chords[2]}});
    });
    std::this_thread::sleep_for(100ms);
    release.set_value();
    first.join();
    second.join();
    EXPECT_TRUE(a->ok()) << a->error_text();
    EXPECT_TRUE(b->ok()) << b->error_text();
    std::vector<std::string> grabbed;
    for (const auto& shortcut : shortcuts.registered()) {
      const std::string text = shortcut.to_string();
      for (const auto& chord : chords) {
        if (shortcuts.parse(chord).value() == shortcut) grabbed.push_back(text);
      }
    }
    const auto held = app_->try_state<wexlor::state::AppState>()->recording_shortcut->get();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(grabbed, std::vector<std::string>{held->to_string()});
  }
}

}  // namespace threaded_shell_test
