// The orchestration event stream reader on a recorded stream of a few thousand events split into
// random chunk sizes: throughput (MB/s and events/s) and, per chunk, the time from its arrival to
// the moment its events have reached the pages (the sim delivers events to the page records
// before set_phase returns, so the time a chunk takes to be read is that latency). A slow parser
// shows in both.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/logging.hpp"
#include "framework/sim.hpp"
#include "services/action_state.hpp"
#include "services/orchestrator/client.hpp"

namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;
using wexlor::services::action_state::ActionPhase;
using wexlor::services::action_state::ActionStateManager;
namespace client = wexlor::services::orchestrator::client;

constexpr int kEvents = 4000;

std::string frame(const Json& event) {
  return "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

// A long action: a tool call every 50 events, answer text with non-ASCII characters in between.
std::string recorded_stream() {
  std::string out = frame({{"type", "response.created"}, {"response", {{"status", "in_progress"}}}});
  for (int i = 1; i < kEvents - 2; ++i) {
    if (i % 50 == 1) {
      out += frame({{"type", "response.mcp_call.in_progress"},
                    {"call", {{"name", "createTask" + std::to_string(i)}, {"status", "in_progress"}}}});
    } else if (i % 50 == 2) {
      out += frame({{"type", "response.mcp_call.completed"},
                    {"call", {{"name", "createTask" + std::to_string(i - 1)}, {"status", "completed"}}}});
    } else {
      out += frame({{"type", "response.output_text.delta"},
                    {"delta", "Größe " + std::to_string(i) + " — the answer goes on "},
                    {"is_step", false},
                    {"step_n", i}});
    }
  }
  out += frame({{"type", "response.completed"}, {"response", {{"status", "completed"}}}});
  out += "data: [DONE]\n\n";
  return out;
}

std::vector<std::string> split_randomly(const std::string& stream, std::size_t max_chunk, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> size(1, max_chunk);
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min(size(random), stream.size() - at);
    chunks.push_back(stream.substr(at, n));
    at += n;
  }
  return chunks;
}

// Hands out the recorded chunks and notes, per chunk, how long the reader took until it asked
// for the next one.
class RecordedBody final : public client::BodyStream {
 public:
  RecordedBody(const std::vector<std::string>& chunks, std::vector<double>& latencies_us)
      : chunks_(chunks), latencies_us_(latencies_us) {}

  framework::Task<std::optional<client::BodyItem>> next() override {
    const auto now = SteadyClock::now();
    if (handed_) {
      latencies_us_.push_back(std::chrono::duration<double, std::micro>(now - *handed_).count());
    }
    if (at_ == chunks_.size()) co_return std::nullopt;
    handed_ = SteadyClock::now();
    co_return client::BodyItem{client::BodyItem::Kind::Chunk, chunks_[at_++], {}};
  }
  void close() override { at_ = chunks_.size(); }

 private:
  const std::vector<std::string>& chunks_;
  std::vector<double>& latencies_us_;
  std::size_t at_ = 0;
  std::optional<SteadyClock::time_point> handed_;
};

// A sim application with a toast window, so every event reaches a page.
struct Desktop {
  Desktop() {
    framework::sim::Options options;
    options.root = "/nonexistent-bench-home";
    options.memory_files = true;
    sim = framework::sim::make_sim_platform(options);
    framework::AppContext context;
    context.config.identifier = "com.wexlor.desktop";
    framework::WindowDescription toast;
    toast.label = "toast";
    toast.url = framework::WebviewUrl::app("toast.html");
    context.config.windows.push_back(toast);
    app = framework::AppBuilder(*sim).build(std::move(context)).value();
    app->run([](framework::App&, framework::RunEvent&) {});
    // Records at the production level reach a sink that drops them, so their cost is counted.
    framework::log::Config config;
    config.stdout_writer = [](std::string_view) {};
    (void)framework::log::install(config);
  }
  ~Desktop() {
    framework::log::shutdown();
    app.reset();
    sim.reset();
  }

  std::unique_ptr<framework::sim::SimPlatform> sim;
  std::shared_ptr<framework::App> app;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_ReadEventStream(benchmark::State& state) {
  const std::string stream = recorded_stream();
  const auto chunks = split_randomly(stream, static_cast<std::size_t>(state.range(0)), 7);
  Desktop desktop;
  ActionStateManager actions;
  std::vector<double> latencies_us;
  latencies_us.reserve(chunks.size() * 4);
  for (auto _ : state) {
    actions.reset();
    actions.set_phase(ActionPhase::processing(), *desktop.app);
    RecordedBody body(chunks, latencies_us);
    auto result = desktop.app->runtime().block_on(
        client::read_event_stream(body, framework::Clock::now(), *desktop.app, actions));
    if (!result.ok()) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(result);
    desktop.sim->pump();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kEvents, benchmark::Counter::kIsRate);
  state.counters["chunks"] = static_cast<double>(chunks.size());
  state.counters["chunk_to_page_p50_us"] = percentile(latencies_us, 0.50);
  state.counters["chunk_to_page_p99_us"] = percentile(latencies_us, 0.99);
  state.counters["chunk_to_page_max_us"] = percentile(latencies_us, 1.0);
}

}  // namespace

// Largest chunk size of the random split: small network reads, typical reads, whole buffers.
BENCHMARK(BM_ReadEventStream)->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
