// The affinity check of implementations whose calls are main thread only, and the check that keeps
// runtime workers from blocking on the main thread.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "framework/main_thread.hpp"

namespace main_thread_test {

// A loop whose main thread is the thread that made it; it drops what is posted to it unrun.
class ThisThreadLoop final : public framework::EventLoop {
 public:
  void post(std::function<void()>) override {}
  bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
  std::optional<int> run(std::function<void()>) override { return std::nullopt; }
  void quit(int) override {}

 private:
  std::thread::id main_ = std::this_thread::get_id();
};

void toolkit_call(const framework::EventLoop& loop) { framework::expect_main_thread(loop); }

framework::Task<void> blocking_task(framework::EventLoop& loop) {
  framework::wait_on_main(loop, [] { return 1; });
  co_return;
}

// Release builds check too: CI's desktop tests run them.
TEST(MainThreadCheck, PassesOnTheMainThreadAndEndsTheProcessFromAnotherInEveryBuild) {
  ThisThreadLoop loop;
  toolkit_call(loop);  // on the main thread nothing happens
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([&] { toolkit_call(loop); }).join(), "toolkit_call.*called off the main thread");
}

TEST(MainThreadWait, ABlockingWaitOnARuntimeWorkerEndsTheProcessNamingTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThisThreadLoop loop;
        framework::Runtime runtime({framework::Runtime::Driver::Threaded, 1, 1});
        (void)runtime.spawn(blocking_task(loop)).wait();
      },
      "blocking_task.*waits for the main thread on a runtime worker");
  // The manual driver runs its tasks on the thread that pumps it, the main thread here: the wait
  // would run at once there, and is refused all the same, so the deterministic suites catch it.
  EXPECT_DEATH(
      {
        ThisThreadLoop loop;
        framework::Runtime runtime({framework::Runtime::Driver::Manual});
        (void)runtime.spawn(blocking_task(loop));
        runtime.pump();
      },
      "blocking_task.*waits for the main thread on a runtime worker");
}

TEST(MainThreadWait, MainThreadWorkMayWaitAndOtherThreadsMayBlock) {
  ThisThreadLoop loop;
  // Main-thread work that a task awaits runs inline on the manual driver's thread; a wait inside
  // it is main-thread work, not a worker's.
  framework::Runtime manual({framework::Runtime::Driver::Manual});
  int answer = 0;
  auto body = [&]() -> framework::Task<void> {
    auto job = [&] { return framework::wait_on_main(loop, [] { return 7; }); };
    answer = co_await framework::await_on_main(loop, std::move(job));
  };
  auto handle = manual.spawn(body());
  manual.pump();
  ASSERT_TRUE(handle.is_finished());
  EXPECT_EQ(answer, 7);

  // The blocking pool may wait; this loop drops the job, so the wait ends with MainThreadGone.
  framework::Runtime threaded({framework::Runtime::Driver::Threaded, 1, 1});
  bool gone = false;
  auto blocking = [&]() -> framework::Task<void> {
    auto wait = [&] {
      try {
        framework::wait_on_main(loop, [] { return 1; });
      } catch (const framework::MainThreadGone&) {
        gone = true;
      }
    };
    co_await threaded.spawn_blocking(std::move(wait));
  };
  ASSERT_TRUE(threaded.spawn(blocking()).wait());
  EXPECT_TRUE(gone);
}

}  // namespace main_thread_test
