// The orchestration event stream reader. Properties: the outcome does not depend on how the body
// is cut into chunks (one chunk, or the cuts the input's first byte chooses, which may split a
// line or a character): the same result, the same final phase and the same toast events. A
// success ends in the Complete phase with its message; every failure ends in the Error phase.
// A stream that breaks off after the last byte ends as if the service had closed it once the
// service's last word (a `[DONE]` line or `response.completed`) has arrived, and otherwise fails:
// it is never a success of its own. One cut by the time limit after the last byte ends as if the
// service had closed it.
//
// The line reader on its own, with a line limit the input chooses (1 to 64 bytes, so line
// lengths on both sides of it are common): whatever the chunking, it hands over exactly the lines
// a plain split gives, in order, up to the first line longer than the limit (complete or still
// waiting for its line feed), where it fails; and it never holds more than the limit.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/sim.hpp"
#include "services/action_state.hpp"
#include "services/orchestrator/client.hpp"

namespace client = wexlor::services::orchestrator::client;
using wexlor::services::action_state::ActionPhase;
using wexlor::services::action_state::ActionStateManager;

namespace {

class ChunkedBody : public client::BodyStream {
 public:
  ChunkedBody(std::vector<std::string> chunks, std::optional<framework::HttpErrorKind> breaks_off)
      : chunks_(std::move(chunks)), breaks_off_(breaks_off) {}

  framework::Task<std::optional<client::BodyItem>> next() override {
    if (next_ < chunks_.size()) co_return client::BodyItem{client::BodyItem::Kind::Chunk, chunks_[next_++], {}};
    if (breaks_off_ && !broke_) {
      broke_ = true;
      co_return client::BodyItem{client::BodyItem::Kind::ReadError, {}, "cut", *breaks_off_};
    }
    co_return std::nullopt;
  }
  void close() override { next_ = chunks_.size(); }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  std::optional<framework::HttpErrorKind> breaks_off_;
  bool broke_ = false;
};

struct Outcome {
  bool ok = false;
  std::string text;
  ActionPhase phase;
  std::vector<std::string> events;
  bool operator==(const Outcome&) const = default;
};

struct Shell {
  framework::sim::SimPlatform sim{[] {
    framework::sim::Options options;
    options.root = "/sim";
    options.memory_files = true;
    return options;
  }()};
  std::shared_ptr<framework::App> app;
  std::size_t seen = 0;

  Shell() {
    framework::AppContext context;
    framework::WindowDescription toast;
    toast.label = "toast";
    toast.url = framework::WebviewUrl::app("index.html");
    context.config.windows.push_back(toast);
    auto built = framework::AppBuilder(sim).build(std::move(context));
    if (!built) std::abort();
    app = *built;
    app->run(nullptr);
  }

  Outcome run(std::vector<std::string> chunks, std::optional<framework::HttpErrorKind> breaks_off = std::nullopt) {
    ActionStateManager state;
    state.set_phase(ActionPhase::processing(), *app);
    ChunkedBody body(std::move(chunks), breaks_off);
    auto result = app->runtime().block_on(client::read_event_stream(body, framework::Clock::now(), *app, state));
    sim.pump();
    Outcome outcome;
    outcome.ok = result.ok();
    outcome.text = result.ok() ? result->message : result.error().message;
    outcome.phase = state.get_phase();
    auto record = sim.window("toast");
    if (!record) std::abort();
    for (std::size_t i = seen; i < record->events.size(); ++i) {
      outcome.events.push_back(record->events[i].event + " " + record->events[i].payload.dump());
    }
    seen = record->events.size();
    return outcome;
  }
};

// Cuts of 1 to 8 bytes from a small generator seeded by one byte.
std::vector<std::string> cut(const std::string& body, unsigned seed) {
  std::vector<std::string> pieces;
  unsigned state = seed * 2654435761u + 1;
  for (std::size_t at = 0; at < body.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t length = 1 + (state >> 16) % 8;
    pieces.push_back(body.substr(at, length));
    at += length;
  }
  return pieces;
}

struct Lines {
  std::vector<std::string> lines;
  bool failed = false;
  bool operator==(const Lines&) const = default;
};

// The plain split the line reader must agree with.
Lines reference_lines(const std::string& text, std::size_t limit) {
  Lines out;
  std::size_t start = 0;
  for (std::size_t feed = text.find('\n'); feed != std::string::npos; feed = text.find('\n', start)) {
    if (feed - start > limit) {
      out.failed = true;
      return out;
    }
    out.lines.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
  out.failed = text.size() - start > limit;
  return out;
}

Lines read_lines(const std::vector<std::string>& pieces, std::size_t limit) {
  client::EventLineReader reader(limit);
  Lines out;
  for (const auto& piece : pieces) {
    auto fed = reader.feed(piece, [&](std::string_view line) {
      out.lines.emplace_back(line);
      return true;
    });
    if (!fed) {
      out.failed = true;
      return out;
    }
    if (reader.pending() > limit) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A shell per input: the toast's event record only grows, and what one input leaves must not
  // change the next one's outcome.
  Shell shell;
  const unsigned seed = data[0];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Lines expected = reference_lines(body, 1 + seed % 64);
  if (!(read_lines({body}, 1 + seed % 64) == expected)) std::abort();
  if (!(read_lines(cut(body, seed), 1 + seed % 64) == expected)) std::abort();

  const Outcome whole = shell.run({body});
  if (whole.ok != (whole.phase.kind == ActionPhase::Kind::Complete)) std::abort();
  if (whole.ok && whole.phase.text != whole.text) std::abort();
  if (!whole.ok && whole.phase.kind != ActionPhase::Kind::Error) std::abort();

  if (!(shell.run(cut(body, seed)) == whole)) std::abort();

  const Outcome broken = shell.run({body}, framework::HttpErrorKind::Other);
  if (!broken.ok && broken.phase.kind != ActionPhase::Kind::Error) std::abort();
  if (broken.ok && !(broken == whole)) std::abort();
  if (!(shell.run({body}, framework::HttpErrorKind::Timeout) == whole)) std::abort();
  return 0;
}
