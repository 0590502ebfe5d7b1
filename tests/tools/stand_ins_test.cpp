// The development stand-ins: the speech-to-text stand-in recognises flite speech encoded by the
// product's own MP3 encoder, refuses what it cannot use in the service's refusal form, and serves
// several requests at once; the workspace page is served on the development host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <numbers>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/mp3.hpp"
#include "speech_to_text.hpp"
#include "support/dev_services_process.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/words.hpp"
#include "workspace.hpp"

namespace stand_ins_test {

using ::testing::HasSubstr;

namespace stt = wexlor::dev_services::speech_to_text;

const std::vector<std::string> kSentences = {
    "please send the report to the team before noon",
    "open the door and turn on the light",
    "remind me to call my mother tomorrow",
    "we need more time to finish the project",
};

// flite's speech for a sentence, as a WAV file's bytes.
std::string speak(const std::string& sentence, const std::filesystem::path& dir) {
  const auto path = dir / "speech.wav";
  const std::string command = "flite -voice rms -t '" + sentence + "' -o '" + path.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double rms(const std::vector<std::int16_t>& samples, std::size_t skip) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = skip; i + skip < samples.size(); ++i, ++n) sum += double(samples[i]) * samples[i];
  return n == 0 ? 0 : std::sqrt(sum / double(n));
}

stt::Pcm tone(double hz, int rate, int channels, double seconds) {
  stt::Pcm pcm;
  pcm.rate = rate;
  pcm.channels = channels;
  const auto frames = static_cast<std::size_t>(seconds * rate);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto v = static_cast<std::int16_t>(10000 * std::sin(2 * std::numbers::pi * hz * double(f) / rate));
    for (int c = 0; c < channels; ++c) pcm.samples.push_back(v);
  }
  return pcm;
}

class SpeechToTextStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.mount(server_);
    port_ = listener_.start(server_);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { listener_.stop(); }

  httplib::Result upload(const std::string& data, const std::string& part = "audio",
                         const std::string& content_type = "audio/mpeg") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    const httplib::MultipartFormDataItems items = {{part, data, "audio.bin", content_type}};
    return client.Post("/api/transcribe", items);
  }

  // The MP3 the product would send for this WAV (its own encoder and settings).
  static std::string product_mp3(const std::string& wav) {
    auto pcm = stt::decode_wav(wav);
    EXPECT_TRUE(pcm.ok()) << pcm.error;
    if (!pcm) return {};
    auto mp3 = wexlor::audio::recorder::encode_mp3(pcm->samples, static_cast<std::uint32_t>(pcm->rate),
                                                   static_cast<std::uint16_t>(pcm->channels));
    EXPECT_TRUE(mp3.ok());
    if (!mp3) return {};
    return std::string(mp3->begin(), mp3->end());
  }

  stt::SpeechToText service_{stt::Options{}};
  httplib::Server server_;
  wexlor::testing::LoopbackListener listener_;
  int port_ = 0;
  wexlor::testing::TempDir dir_;
};

TEST_F(SpeechToTextStandIn, RecognisesTheProductsMp3AndPlainWav) {
  for (const auto& sentence : kSentences) {
    SCOPED_TRACE(sentence);
    const auto wav = speak(sentence, dir_.path());
    const auto pcm = stt::decode_wav(wav);
    ASSERT_TRUE(pcm.ok()) << pcm.error;
    const double seconds = double(pcm->samples.size()) / pcm->channels / pcm->rate;
    for (const auto& [kind, audio] : {std::pair<const char*, std::string>{"mp3", product_mp3(wav)}, {"wav", wav}}) {
      SCOPED_TRACE(kind);
      auto res = upload(audio);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
      const auto body = nlohmann::json::parse(res->body);
      ASSERT_TRUE(body["text"].is_string());
      EXPECT_LE(wexlor::testing::word_error_rate(sentence, body["text"].get<std::string>()), 0.2) << body["text"];
      EXPECT_TRUE(body["format_type"].is_string());
      EXPECT_TRUE(body["confidence"].is_number());
      // The MP3 adds the encoder's delay and pads its last frame: under a fifth of a second.
      EXPECT_NEAR(body["duration_seconds"].get<double>(), seconds, 0.2);
    }
  }
}

// The assistant's name is not a dictionary word; the stand-in hears it, so the wake phrase works
// on one machine.
TEST_F(SpeechToTextStandIn, HearsTheAssistantsName) {
  for (const std::string sentence : {"hey kuv, remind me to call mom", "hey kuv, create a task to water the plants"}) {
    SCOPED_TRACE(sentence);
    auto res = upload(product_mp3(speak(sentence, dir_.path())));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto words = wexlor::testing::words_of(nlohmann::json::parse(res->body)["text"].get<std::string>());
    ASSERT_GE(words.size(), 2u) << res->body;
    EXPECT_EQ(words[0] + " " + words[1], "hey kuv") << res->body;
  }
}

TEST_F(SpeechToTextStandIn, RefusesWhatItCannotUseInTheServicesForm) {
  struct Case {
    const char* name;
    std::string data;
    std::string part;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"no audio part", "RIFF", "file", 400, "INVALID_INPUT"},
      {"text", "hello there", "audio", 400, "INVALID_AUDIO"},
      {"an ID3 tag and nothing else", "ID3" + std::string(40, '\0'), "audio", 400, "INVALID_AUDIO"},
      {"RIFF that is no WAVE", "RIFF" + std::string(40, 'x'), "audio", 400, "INVALID_AUDIO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = upload(c.data, c.part);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const auto body = nlohmann::json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    EXPECT_EQ(body.value("code", ""), c.code);
    EXPECT_TRUE(body["error"].is_string());
  }
}

TEST_F(SpeechToTextStandIn, AnswersSeveralRequestsAtOnce) {
  const auto mp3 = product_mp3(speak(kSentences[2], dir_.path()));
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      auto res = upload(mp3);
      return res && res->status == 200 ? nlohmann::json::parse(res->body)["text"].get<std::string>() : "(failed)";
    }));
  }
  for (auto& answer : answers) EXPECT_LE(wexlor::testing::word_error_rate(kSentences[2], answer.get()), 0.2);
}

TEST(SpeechToTextResampling, KeepsSpeechBandLevelsAndRemovesWhatWouldFoldBack) {
  using stt::to_mono;
  // 1 kHz in stereo at 48 kHz keeps its level at 16 kHz; a 10 kHz tone, above the new Nyquist
  // rate, would fold back to 6 kHz without the low-pass.
  const auto speech_band = to_mono(tone(1000, 48000, 2, 0.5), 16000);
  EXPECT_EQ(speech_band.size(), 8000U);
  EXPECT_NEAR(rms(speech_band, 100), 10000 / std::sqrt(2.0), 300);
  const auto folded = to_mono(tone(10000, 48000, 1, 0.5), 16000);
  EXPECT_LT(rms(folded, 100), 300);
  // Up-sampling 8 kHz telephone speech keeps its level too.
  const auto up = to_mono(tone(500, 8000, 1, 0.5), 16000);
  EXPECT_EQ(up.size(), 8000U);
  EXPECT_NEAR(rms(up, 100), 10000 / std::sqrt(2.0), 300);
}

TEST(WorkspaceStandIn, ServesItsPageOnTheDevelopmentHost) {
  const auto page = wexlor::dev_services::workspace::page_html();
  const auto service = wexlor::dev_services::workspace::create({});
  EXPECT_EQ(service->host(), "app.wexlor.localhost");
  httplib::Server server;
  service->mount(server);
  wexlor::testing::LoopbackListener listener;
  const int port = listener.start(server);
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/", {{"Host", "app.wexlor.localhost"}});
  listener.stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/html"));
  EXPECT_EQ(res->body, page);
}

// The workspace page may call set_mcp_credentials and show_notification and nothing else of the
// app's: every command its script invokes must be one of them.
TEST(WorkspaceStandIn, ItsPageCallsOnlyWhatTheWorkspacePageMayCall) {
  const auto page = wexlor::dev_services::workspace::page_html();
  const std::regex call(R"re(invoke\(\s*"([a-z_.:]+)")re");
  std::set<std::string> called;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), call); it != std::sregex_iterator(); ++it) {
    called.insert((*it)[1].str());
  }
  EXPECT_FALSE(called.empty());
  for (const auto& command : called) {
    EXPECT_TRUE(command == "set_mcp_credentials" || command == "show_notification") << command;
  }
  // What signing out there does and does not do is said on the page.
  EXPECT_THAT(page, HasSubstr("Signing out here ends this page's session only."));
}

TEST(DevServicesProgram, AnnouncesTheSpeechToTextAndWorkspaceStandIns) {
  wexlor::testing::DevServicesProcess program({"--only=speech-to-text,workspace"});
  ASSERT_TRUE(program.started()) << program.output();
  // The announcements are written one after the other; give the last a moment.
  for (int i = 0; i < 200 && program.output().find("workspace: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(program.output(), HasSubstr("speech-to-text: http://127.0.0.1:"));
  EXPECT_THAT(program.output(), HasSubstr("workspace: http://app.wexlor.localhost:"));
  const auto address = program.address("speech-to-text");
  ASSERT_FALSE(address.empty());
  httplib::Client client(address);
  auto res = client.Post("/api/transcribe", httplib::MultipartFormDataItems{{"audio", "text", "a.txt", "text/plain"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace stand_ins_test
