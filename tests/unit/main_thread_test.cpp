// The affinity check of implementations whose calls are main thread only.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "framework/main_thread.hpp"

namespace {

// A loop whose main thread is the thread that made it.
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

}  // namespace

TEST(MainThreadCheck, PassesOnTheMainThreadAndEndsTheProcessFromAnotherInDebugBuilds) {
  ThisThreadLoop loop;
  toolkit_call(loop);  // on the main thread nothing happens
#ifdef NDEBUG
  std::thread([&] { toolkit_call(loop); }).join();  // release builds check nothing
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([&] { toolkit_call(loop); }).join(), "toolkit_call.*called off the main thread");
#endif
}
