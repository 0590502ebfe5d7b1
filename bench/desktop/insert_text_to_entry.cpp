// Time from an insert_text call to the text present in the text entry of another X client, through
// the whole application on the linux backend (clipboard, accessibility check, the synthesised
// Shift+Insert through XTest, the entry's paste), and the time until the call itself returns.
//
// Run under the desktop rig (README, "Benchmarks"):
//   tests/desktop/rig.sh build/ci/bench/bench_insert_text_to_entry [RUNS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "commands/text.hpp"
#include "config/app_config.hpp"
#include "framework/platform.hpp"
#include "support/app_driver.hpp"
#include "timing.hpp"

namespace {

using namespace std::chrono_literals;
using wexlor::bench::Clock;
using wexlor::bench::ms_between;

framework::Task<void> insert(std::shared_ptr<framework::App> app, std::string text,
                             std::shared_ptr<std::optional<framework::Result<void>>> outcome) {
  outcome->emplace(co_await wexlor::commands::text::insert_text(*app, std::move(text)));
}

int drive(const std::shared_ptr<framework::App>& app, int runs) {
  // The first start shows the setup window, which takes the focus; the entry takes it after.
  std::this_thread::sleep_for(2s);
  wexlor::desktop::ChildProcess entry({WEXLOR_X_CLIENT, "entry"});
  if (!entry.wait_line([](const std::string& l) { return l == "ready"; }, 15s)) {
    std::fprintf(stderr, "the text entry did not get the focus\n");
    return 1;
  }

  std::vector<double> arrived, returned;
  // A text that never arrives is counted, one that arrives after the bound too, and the runs go on
  // from what the entry holds then, so the figure is the share of texts lost, not the first loss.
  constexpr auto kInTime = 5s;
  constexpr auto kAtAll = 30s;
  int lost = 0;
  int lost_with_success = 0;
  int late = 0;
  std::string content;
  for (int run = 0; run < runs; ++run) {
    const std::string text = " run " + std::to_string(run + 1) + " Grüße";
    const std::size_t from = entry.line_count();
    auto outcome = std::make_shared<std::optional<framework::Result<void>>>();
    const auto called = Clock::now();
    auto task = app->runtime().spawn(insert(app, text, outcome));
    const auto holds_it = [&](const std::string& l) { return l == "text:" + content + text; };
    auto line = entry.wait_line(holds_it, kInTime, {}, from);
    const auto seen = Clock::now();
    (void)task.wait();
    const auto done = Clock::now();
    const bool succeeded = *outcome && **outcome;
    if (!line && entry.wait_line(holds_it, kAtAll - kInTime, {}, from)) {
      ++late;
      std::printf("run %2d: in the entry only after %.1f s\n", run + 1, ms_between(called, Clock::now()) / 1000.0);
      content += text;
      std::this_thread::sleep_for(200ms);
      continue;
    }
    if (!line) {
      ++lost;
      if (succeeded) ++lost_with_success;
      std::printf("run %2d: the text did not arrive (%s)\n", run + 1,
                  succeeded ? "the insertion reported success"
                            : (*outcome ? (*outcome)->error_text().c_str() : "the insertion never ended"));
      // Whatever the entry shows now is where the next run appends.
      std::string last;
      (void)entry.wait_line(
          [&](const std::string& l) {
            if (l.starts_with("text:")) last = l.substr(5);
            return false;
          },
          0ms);
      std::printf("        the entry holds \"%s\", expected \"%s\"\n", last.c_str(), (content + text).c_str());
      std::fflush(stdout);
      content = last;
      std::this_thread::sleep_for(200ms);
      continue;
    }
    content += text;
    arrived.push_back(ms_between(called, seen));
    returned.push_back(ms_between(called, done));
    std::printf("run %2d: in the entry after %6.1f ms, call returned after %6.1f ms%s\n", run + 1, arrived.back(),
                returned.back(), succeeded ? "" : " (but the insertion reported a failure)");
    std::fflush(stdout);
    std::this_thread::sleep_for(200ms);
  }

  std::printf("\ntexts lost: %d of %d (%d of them with the insertion reporting success); %d arrived after %lld s\n",
              lost, runs, lost_with_success, late, static_cast<long long>(kInTime.count()));
  std::printf("\ninsert_text call -> text in another client's entry, %d insertions\n", runs);
  wexlor::bench::print_summary("text in the entry", arrived);
  wexlor::bench::print_summary("call returned", returned);
  return lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (runs <= 0) {
    std::fprintf(stderr, "usage: bench_insert_text_to_entry [RUNS]\n");
    return 2;
  }
  auto platform = wexlor::desktop::make_app_platform();
  wexlor::desktop::run_app_with_driver(*platform,
                                       [runs](std::shared_ptr<framework::App> app) { return drive(app, runs); });
}
