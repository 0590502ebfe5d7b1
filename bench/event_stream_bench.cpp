// The orchestration event stream reader on a recorded stream of a few thousand events split into
// random chunk sizes: throughput (MB/s and events/s) and, per chunk, the time from its arrival to
// the moment its events have reached the pages (the sim delivers events to the page records
// before set_phase returns, so the time a chunk takes to be read is that latency). A slow parser
// shows in both. A second benchmark sends paced chunks over loopback HTTP through the shared
// client and its body channel, and times each chunk from the server's write to its page event.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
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

// Reads the channel and notes, per chunk, the time from the server's write (its first line is a
// comment carrying the write instant) until the reader asks for the next chunk.
class TimedBody final : public client::BodyStream {
 public:
  TimedBody(client::BodyStream& inner, std::vector<double>& latencies_us)
      : inner_(inner), latencies_us_(latencies_us) {}

  framework::Task<std::optional<client::BodyItem>> next() override {
    if (written_) {
      const auto now = SteadyClock::now().time_since_epoch();
      latencies_us_.push_back(std::chrono::duration<double, std::micro>(now - *written_).count());
      written_.reset();
    }
    auto item = co_await inner_.next();
    if (item && item->bytes.rfind(": t=", 0) == 0) {
      written_ = std::chrono::nanoseconds(std::stoll(item->bytes.substr(4)));
    }
    co_return item;
  }
  void close() override { inner_.close(); }

 private:
  client::BodyStream& inner_;
  std::vector<double>& latencies_us_;
  std::optional<std::chrono::nanoseconds> written_;
};

void BM_StreamOverLoopback(benchmark::State& state) {
  constexpr int kChunks = 300;
  httplib::Server server;
  server.Post("/aiComplete", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
      for (int i = 0; i < kChunks; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch());
        const std::string chunk =
            ": t=" + std::to_string(at.count()) + "\n" +
            frame({{"type", "response.mcp_call.in_progress"}, {"call", {{"name", "tool" + std::to_string(i)}}}});
        if (!sink.write(chunk.data(), chunk.size())) return false;
      }
      sink.done();
      return true;
    });
  });
  server.set_keep_alive_max_count(1);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Desktop desktop;
  framework::HttpClientOptions options;
  options.timeout = std::chrono::seconds(30);
  auto http = framework::HttpClient::create(options).value();
  ActionStateManager actions;
  std::vector<double> latencies_us;
  for (auto _ : state) {
    actions.reset();
    auto channel = client::HttpBodyChannel::start(
        *http, desktop.app->runtime(),
        framework::HttpRequest::post("http://127.0.0.1:" + std::to_string(port) + "/aiComplete").json(Json::object()));
    auto read = [&]() -> framework::Task<bool> {
      auto head = co_await channel->head();
      if (!head) co_return false;
      TimedBody body(*channel, latencies_us);
      auto result = co_await client::read_event_stream(body, framework::Clock::now(), *desktop.app, actions);
      co_return result.ok();
    };
    if (!desktop.app->runtime().block_on(read())) state.SkipWithError("the stream failed");
    desktop.sim->pump();
  }
  server.stop();
  listener.join();
  state.counters["chunks"] = static_cast<double>(latencies_us.size());
  state.counters["write_to_page_p50_us"] = percentile(latencies_us, 0.50);
  state.counters["write_to_page_p99_us"] = percentile(latencies_us, 0.99);
  state.counters["write_to_page_max_us"] = percentile(latencies_us, 1.0);
}

}  // namespace

// Largest chunk size of the random split: small network reads, typical reads, whole buffers.
BENCHMARK(BM_ReadEventStream)->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
// 300 chunks 2 ms apart, each one tool event.
BENCHMARK(BM_StreamOverLoopback)->Iterations(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
