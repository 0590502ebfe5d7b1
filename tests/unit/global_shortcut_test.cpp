/*
 * Checks that shortcut texts are read into a modifier mask and one key name, and that jobs reach
 * the main thread from runtime workers. The parser tests are tables of texts with the expected
 * result or error. In the later tests the test's own thread plays the main loop: a task posts a
 * job to the queue, and next() takes it out and runs or drops it. next() has to come before
 * waiting on the task, or each side would wait for the other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/global_shortcut.hpp"
#include "framework/main_thread.hpp"

namespace global_shortcut_test {

using framework::kModifierAlt;
using framework::kModifierControl;
using framework::kModifierShift;
using framework::kModifierSuper;
using framework::parse_shortcut;

// Aliases end in one spelling, and the description has a fixed modifier order whatever the input
// had: "Meta+Option+5" comes back as "Alt+Super+Digit5".
TEST(ShortcutParser, ReadsModifiersAndOneKey) {
  struct Case {
    const char* text;
    // Modifier bits joined with |; 0 means a key on its own, which the parser accepts.
    std::uint8_t modifiers;
    const char* key;
    const char* description;
  };
  const Case cases[] = {
      {"CommandOrControl+Shift+Space", kModifierControl | kModifierShift, "Space", "Control+Shift+Space"},
      {"CommandOrControl+Alt+Slash", kModifierControl | kModifierAlt, "Slash", "Control+Alt+Slash"},
      {"ctrl+/", kModifierControl, "Slash", "Control+Slash"},
      {"Control+a", kModifierControl, "KeyA", "Control+KeyA"},
      {"Shift+KeyZ", kModifierShift, "KeyZ", "Shift+KeyZ"},
      {"Super+F12", kModifierSuper, "F12", "Super+F12"},
      {"Meta+Option+5", kModifierSuper | kModifierAlt, "Digit5", "Alt+Super+Digit5"},
      {"Alt+Digit0", kModifierAlt, "Digit0", "Alt+Digit0"},
      {"Escape", 0, "Escape", "Escape"},
      {"Control+Up", kModifierControl, "ArrowUp", "Control+ArrowUp"},
      {"Control+ArrowLeft", kModifierControl, "ArrowLeft", "Control+ArrowLeft"},
      {"Control+Return", kModifierControl, "Enter", "Control+Enter"},
      {"Shift+Alt+Quote", kModifierShift | kModifierAlt, "Quote", "Alt+Shift+Quote"},
      {"Control+Backquote", kModifierControl, "Backquote", "Control+Backquote"},
      {"Control+F24", kModifierControl, "F24", "Control+F24"},
      {"Alt+Numpad5", kModifierAlt, "Numpad5", "Alt+Numpad5"},
      {"Alt+NumpadAdd", kModifierAlt, "NumpadAdd", "Alt+NumpadAdd"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    // Stops before the lines below dereference a failed parse.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error_text();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->key, c.key) << c.text;
    EXPECT_EQ(parsed->to_string(), c.description) << c.text;
  }
}

// The second argument is the modifier CommandOrControl stands for; the call without it expects
// Control.
TEST(ShortcutParser, PrimaryModifierFollowsThePlatform) {
  auto parsed = parse_shortcut("CommandOrControl+K", kModifierSuper);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->modifiers, kModifierSuper);
  EXPECT_EQ(*parse_shortcut("CmdOrCtrl+K"), (framework::Shortcut{kModifierControl, "KeyK"}));
}

// For "A+B" the error gives the first key in its resolved form, KeyA, and the second as it was
// written. F0 and F25 lie just outside the accepted function keys; F24 passes in the table above.
TEST(ShortcutParser, RefusesWhatNamesNoSingleKey) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"", "the shortcut is empty"},
      {"Control+", "an empty key name"},
      {"Shift++", "an empty key name"},
      {"Control+Shift", "no key besides the modifiers"},
      {"Control+Foo", "unknown key `Foo`"},
      {"Control+F25", "unknown key `F25`"},
      {"Control+F0", "unknown key `F0`"},
      {"A+B", "more than one key (`KeyA` and `B`)"},
      {"A+Control", "modifier `Control` after the key"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error_text(), std::string("Couldn't parse shortcut `") + c.text + "`: " + c.why);
  }
}

// A main loop on the test's thread, fed by runtime workers.
class QueueLoop final : public framework::EventLoop {
 public:
  void post(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }
  // The main thread is the one that constructed the loop, so a test has to build it on the thread
  // that calls next().
  bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
  std::optional<int> run(std::function<void()>) override { return std::nullopt; }
  void quit(int) override {}

  // Runs or drops (without running) the next job, waiting for one.
  void next(bool run) {
    std::unique_lock lock(mutex_);
    // There is no timeout: if no job is ever posted, the test hangs here.
    cv_.wait(lock, [&] { return !jobs_.empty(); });
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Released before the job runs, so a job that posts another one doesn't deadlock on the mutex.
    // A dropped job is destroyed on return, also without the lock held.
    lock.unlock();
    if (run) job();
  }

 private:
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

TEST(AwaitOnMain, RunsTheJobOnTheMainThreadWhileTheTaskWaits) {
  QueueLoop loop;
  framework::Runtime runtime({framework::Runtime::Driver::Threaded, 2, 1});
  const auto main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  // A lambda coroutine reaches its captures through the closure object, so the closure is a named
  // local that outlives the task.
  auto body = [&]() -> framework::Task<void> {
    auto job = [&] {
      ran_on = std::this_thread::get_id();
      return 42;
    };
    EXPECT_EQ(co_await framework::await_on_main(loop, std::move(job)), 42);
  };
  auto handle = runtime.spawn(body());
  loop.next(true);
  ASSERT_TRUE(handle.wait());
  // Read only after the wait, when the job's write to ran_on is complete.
  EXPECT_EQ(ran_on, main_id);
}

// Covers both ways of waiting, the awaiting task and the blocking call. The task catches the
// exception itself, so its handle still reports success and the flag shows what happened.
TEST(AwaitOnMain, AJobTheLoopDropsWakesTheWaiterWithAnError) {
  QueueLoop loop;
  framework::Runtime runtime({framework::Runtime::Driver::Threaded, 2, 1});
  bool gone = false;
  auto body = [&]() -> framework::Task<void> {
    try {
      co_await framework::await_on_main(loop, [] { return 1; });
    } catch (const framework::MainThreadGone&) {
      gone = true;
    }
  };
  auto handle = runtime.spawn(body());
  loop.next(false);
  ASSERT_TRUE(handle.wait());
  EXPECT_TRUE(gone);

  // The blocking call needs a thread of its own, because this one has to stay free to drop the
  // job.
  std::thread blocking(
      [&] { EXPECT_THROW(framework::wait_on_main(loop, [] { return 2; }), framework::MainThreadGone); });
  loop.next(false);
  // Joined before the loop goes out of scope, since the thread uses it by reference.
  blocking.join();
}

}  // namespace global_shortcut_test
