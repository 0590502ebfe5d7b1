// Stop → text for a 5 s dictation, part by part, median of 10 (after one warm-up round, which
// also loads the recogniser's model):
//   encode       the product's MP3 encoder on the 5 s recording (48 kHz mono, as captured)
//   round trip   the product's speech-to-text client uploading it to the stand-in and reading
//                the answer, over loopback HTTP
//   recognition  the part of the round trip the stand-in spent inside its handler (decode,
//                resampling, pocketsphinx); not the product's
//   fresh client the same round trip with a client built for it, as every transcription task
//                builds its own (its connection is not kept from one transcription to the next);
//                beside the reused client above, it shows what that costs
//   insertion    the product's clipboard-and-paste insertion until the text is in the entry of
//                another X client (needs a display: run under tests/desktop/rig.sh)
// The product's share is everything but recognition. The stand-in's speed is given as multiples
// of real time (audio seconds per second of recognition), so a slow stand-in is not mistaken for
// a slow product. The recorder's own stop (ending the capture stream) is not part of this.
//
// Usage: bench_dictation_bench [ROUNDS]   (10 by default)

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/mp3.hpp"
#include "commands/text.hpp"
#include "framework/platform.hpp"
#include "framework/runtime.hpp"
#include "services/stt_api.hpp"
#include "speech_to_text.hpp"

#ifdef WEXLOR_BENCH_X_CLIENT
#include "child_process.hpp"
#include "framework/linux_platform.hpp"
#include "support/pump.hpp"
#endif

namespace stt = wexlor::dev_services::speech_to_text;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;
constexpr double kSeconds = 5.0;
constexpr char kSentence[] =
    "please send the report to the team before noon and remind me to call my mother tomorrow morning";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// flite's speech, at the capture rate, cut or padded with silence to exactly five seconds.
std::vector<std::int16_t> five_seconds_of_speech() {
  const auto path = std::filesystem::temp_directory_path() / ("wexlor-bench-" + std::to_string(::getpid()) + ".wav");
  const std::string command = std::string("flite -voice rms -t '") + kSentence + "' -o '" + path.string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "flite failed: %s\n", command.c_str());
    std::exit(2);
  }
  std::ifstream in(path, std::ios::binary);
  const std::string wav((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  auto pcm = stt::decode_wav(wav);
  if (!pcm) {
    std::fprintf(stderr, "cannot read flite's speech: %s\n", pcm.error.c_str());
    std::exit(2);
  }
  auto samples = stt::to_mono(*pcm, kRate);
  samples.resize(static_cast<std::size_t>(kSeconds * kRate), 0);
  return samples;
}

struct Round {
  double encode_ms = 0;
  double round_trip_ms = 0;
  double recognition_ms = 0;
  double fresh_trip_ms = 0;  // upload and answer with a client built for the call
  std::optional<double> insertion_ms;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const auto samples = five_seconds_of_speech();

  // The stand-in, in this process; its handler time is measured around each request.
  stt::SpeechToText service{stt::Options{}};
  httplib::Server server;
  std::atomic<double> handler_ms{0};
  thread_local Clock::time_point request_started;
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    request_started = Clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_post_routing_handler(
      [&handler_ms](const httplib::Request&, httplib::Response&) { handler_ms = ms_since(request_started); });
  service.mount(server);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen on loopback\n");
    return 2;
  }
  std::thread listener([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  framework::Runtime runtime(framework::Runtime::Options{});
  const auto client =
      wexlor::services::stt_api::SttApiClient::from_env_optimized("http://127.0.0.1:" + std::to_string(port));

#ifdef WEXLOR_BENCH_X_CLIENT
  std::unique_ptr<framework::Platform> platform;
  std::unique_ptr<wexlor::desktop::ChildProcess> entry;
  if (std::getenv("DISPLAY") != nullptr) {
    auto made = framework::make_linux_platform({"com.wexlor.desktop-bench", "Wexlor bench"});
    if (made) {
      platform = std::move(made).value();
      entry = std::make_unique<wexlor::desktop::ChildProcess>(std::vector<std::string>{WEXLOR_BENCH_X_CLIENT, "entry"});
      if (!entry->wait_line([](const std::string& l) { return l == "ready"; }, std::chrono::seconds(15),
                            wexlor::desktop::pump_once)) {
        std::fprintf(stderr, "the entry never got the focus; insertion not measured\n");
        entry.reset();
      }
    } else {
      std::fprintf(stderr, "no linux backend (%s); insertion not measured\n", made.error_text().c_str());
    }
  }
  std::string in_entry;
#endif

  std::vector<Round> measured;
  for (int i = 0; i <= rounds; ++i) {
    Round round;
    auto start = Clock::now();
    auto mp3 = wexlor::audio::recorder::encode_mp3(samples, kRate, 1);
    round.encode_ms = ms_since(start);
    if (!mp3) {
      std::fprintf(stderr, "encoding failed: %s\n", mp3.error_text().c_str());
      return 1;
    }

    start = Clock::now();
    auto answer = runtime.block_on(client.transcribe(std::string(mp3->begin(), mp3->end())));
    round.round_trip_ms = ms_since(start);
    round.recognition_ms = handler_ms;
    if (!answer) {
      std::fprintf(stderr, "transcription failed: %s\n", answer.error().display_text().c_str());
      return 1;
    }
    {
      start = Clock::now();
      const auto fresh =
          wexlor::services::stt_api::SttApiClient::from_env_optimized("http://127.0.0.1:" + std::to_string(port));
      auto again = runtime.block_on(fresh.transcribe(std::string(mp3->begin(), mp3->end())));
      round.fresh_trip_ms = ms_since(start) - handler_ms;
      if (!again) {
        std::fprintf(stderr, "transcription failed: %s\n", again.error().display_text().c_str());
        return 1;
      }
    }

#ifdef WEXLOR_BENCH_X_CLIENT
    if (entry) {
      const std::string text = answer->text + " ";
      in_entry += text;
      const std::size_t before = entry->line_count();
      start = Clock::now();
      auto inserted = std::async(std::launch::async, [&platform, text] {
        return wexlor::commands::text::insert_via_clipboard(*platform, text, true, nullptr);
      });
      const auto expected = "text:" + in_entry;
      const bool arrived = entry
                               ->wait_line([&](const std::string& l) { return l == expected; },
                                           std::chrono::seconds(10), wexlor::desktop::pump_once, before)
                               .has_value();
      if (arrived) round.insertion_ms = ms_since(start);
      while (inserted.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        wexlor::desktop::pump_once();
      }
      auto result = inserted.get();
      if (!result || !arrived) {
        std::fprintf(stderr, "insertion failed: %s\n", result ? "the text never arrived" : result.error_text().c_str());
        entry.reset();
      }
    }
#endif
    if (i == 0) {
      std::printf("warm-up: \"%s\" (%zu bytes of MP3), round trip %.0f ms\n", answer->text.c_str(), mp3->size(),
                  round.round_trip_ms);
      continue;
    }
    measured.push_back(round);
  }
  server.stop();
  listener.join();

  std::vector<double> encode, trip, recognition, insertion, share, fresh;
  for (const auto& r : measured) {
    fresh.push_back(r.fresh_trip_ms);
    encode.push_back(r.encode_ms);
    trip.push_back(r.round_trip_ms);
    recognition.push_back(r.recognition_ms);
    if (r.insertion_ms) insertion.push_back(*r.insertion_ms);
    share.push_back(r.encode_ms + (r.round_trip_ms - r.recognition_ms) + r.insertion_ms.value_or(0));
  }
  const double rec = median(recognition);
  std::printf("5 s dictation, median of %zu rounds:\n", measured.size());
  std::printf("  encode             %8.1f ms\n", median(encode));
  std::printf("  round trip         %8.1f ms (upload and answer %.1f ms + recognition at the stand-in)\n", median(trip),
              median(trip) - rec);
  std::printf("  recognition        %8.1f ms (stand-in: %.1f x real time)\n", rec, rec > 0 ? kSeconds * 1000 / rec : 0);
  std::printf(
      "  upload and answer  %8.1f ms with a client built for the call, as each transcription does, against "
      "%.1f ms reused\n",
      median(fresh), median(trip) - rec);
  if (insertion.size() == measured.size()) {
    std::printf("  insertion          %8.1f ms\n", median(insertion));
    std::printf("  stop -> text       %8.1f ms\n", median(encode) + median(trip) + median(insertion));
    std::printf("  product's share    %8.1f ms (all but recognition)\n", median(share));
  } else {
    std::printf("  insertion          not measured (no display; run under tests/desktop/rig.sh)\n");
    std::printf("  product's share    %8.1f ms (encode + upload and answer; insertion not included)\n", median(share));
  }
  return 0;
}
