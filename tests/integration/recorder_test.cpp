// The recorder and the microphone queries on the sim audio host: device choice, the thread's
// failure texts, self-stops, the stop poll's timeout, and what the pages are told.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "audio/recorder.hpp"
#include "commands/audio.hpp"
#include "framework/clock.hpp"
#include "lib/run.hpp"
#include "support/log_capture.hpp"
#include "support/mp3_reference.hpp"
#include "support/sim_app.hpp"
#include "support/tone.hpp"
#include "vocabulary/recorder.hpp"

namespace recorder_test {

using framework::SampleFormat;
using framework::StreamFormat;
using framework::sim::SimAudioDeviceSpec;
using framework::sim::SimAudioInput;
using testing::HasSubstr;
using wexlor::audio::recorder::AudioRecorder;
using wexlor::audio::recorder::StopOutcome;
using wexlor::testing::LogCapture;
using wexlor::testing::SimDesktop;
using wexlor::testing::tone_100ms;
using Level = framework::log::Level;

// Part of each line that logged() builds, so a message logged under another target does not
// satisfy it.
constexpr std::string_view kTarget = "wexlor_app_lib::audio::recorder";

// The default format, 48 kHz mono float, is the one tone_100ms() buffers are fed in; tests that
// feed other sample types pass their own. Fields not set here keep the spec's defaults, and the
// tests change them one at a time to make a device fail or turn it into an output.
SimAudioDeviceSpec device(std::string name, StreamFormat format = {48'000, 1, SampleFormat::F32}) {
  SimAudioDeviceSpec spec;
  spec.name = std::move(name);
  spec.format = format;
  return spec;
}

// 100 ms of near silence, one channel at 48 kHz.
std::vector<float> quiet_100ms() { return tone_100ms(0.001f); }

// Member order matters: audio refers into desktop and recorder is built on audio, so desktop has
// to come first. Destruction runs in reverse, so the recorder goes while the sim host it uses
// still exists.
struct RecorderTest : ::testing::Test {
  SimDesktop desktop;
  LogCapture logs;
  SimAudioInput& audio = desktop.platform().audio_input();
  // The virtual clock moves only with the fed audio, so the stop's 5 s limit never runs out here
  // unless a test moves the clock itself; its wait ends when the recorder thread does.
  AudioRecorder recorder{audio};

  // The recorder thread ends by itself; wait for it in real time.
  bool wait_until_not_recording() {
    // Up to 2000 looks with a 1 ms sleep after each, so a recorder that never ends gives false
    // after roughly two seconds or more instead of hanging the test.
    for (int i = 0; i < 2000; ++i) {
      if (!recorder.is_recording()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Compares whole lines: target, level and message must all be equal, so a message with anything
  // added or missing does not match. Use count_logged for a fragment.
  bool logged(Level level, std::string_view message) const {
    const auto lines = logs.lines();
    return std::find(lines.begin(), lines.end(), LogCapture::line(kTarget, level, message)) != lines.end();
  }
  // Counts lines that contain the fragment, at whatever level or target, and a line holding it
  // twice counts once. The log is never cleared within a test, so a test with several cases has to
  // compare counts from before and after.
  std::size_t count_logged(std::string_view needle) const {
    const auto lines = logs.lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
};

TEST_F(RecorderTest, StoppingAFreshRecorderFailsWithNotRecording) {
  // Both ways of stopping are tried on one recorder: the first refusal must leave it as it was, so
  // that the second gives the same text and the same error kind.
  auto outcome = recorder.stop_and_get_wav();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error_text(), "Not recording");
  EXPECT_TRUE(outcome.error().is(framework::ErrorKind::NotRunning));
  auto text = recorder.stop_recording();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error_text(), "Not recording");
  EXPECT_TRUE(text.error().is(framework::ErrorKind::NotRunning));
}

TEST_F(RecorderTest, SilenceAfterSpeechStopsStrictlyAfterThreeSecondsAndIsCollectedByTheNextStop) {
  ASSERT_TRUE(recorder.start_recording(std::nullopt, false).ok());
  EXPECT_TRUE(logged(Level::Info, "AudioRecorder::start_recording called (in-memory mode, fast_timeout=false)"));
  ASSERT_TRUE(audio.wait_for_running_stream());
  EXPECT_TRUE(recorder.is_recording());

  // Half a second of loud sound comes first so that the quiet after it counts as the end of
  // speech. With quiet alone the recording can end as NoSpeech, as the fast-timeout test shows.
  const auto loud = tone_100ms();
  const auto quiet = quiet_100ms();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(audio.feed(std::span<const float>(loud)));
  // Exactly 3 s of quiet after the last loud buffer keeps the capture going.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(audio.feed(std::span<const float>(quiet))) << "stopped after " << i + 1 << " quiet buffers";
    // The recorder reacts on its own thread, so each buffer is followed by 5 ms of real time in
    // which a stop that comes too early can show itself. Without that pause the loop could feed
    // all thirty buffers before the thread had acted.
    ASSERT_FALSE(audio.wait_for_no_stream(std::chrono::milliseconds(5))) << "stopped after " << i + 1;
  }
  // The 31st quiet buffer brings the silence to 3.1 s, the first value above the 3 s limit.
  ASSERT_TRUE(audio.feed(std::span<const float>(quiet)));
  ASSERT_TRUE(audio.wait_for_no_stream());
  // The stream closing and is_recording() turning false are waited for separately, because the
  // checks below need the recording to be over and not only the microphone closed.
  ASSERT_TRUE(wait_until_not_recording());

  // Ended but not collected.
  auto again = recorder.start_recording(std::nullopt, false);
  // A start is refused although is_recording() is already false: the finished recording keeps its
  // place until a stop fetches it, so its audio cannot be lost to a new start.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error_text(), "Already recording");
  // The refused start must not have opened the microphone, so the only stream built is still the
  // first one.
  EXPECT_EQ(audio.streams_built().size(), 1u);

  auto outcome = recorder.stop_and_get_wav();
  ASSERT_TRUE(outcome.ok()) << outcome.error_text();
  EXPECT_EQ(outcome->kind, StopOutcome::Kind::StoppedBySilence);
  // 3.6 s at 48 kbit/s is about 21.6 kB.
  EXPECT_GT(outcome->mp3.size(), 18'000u);
  EXPECT_LT(outcome->mp3.size(), 26'000u);
  // 5 loud, 30 quiet and 1 last quiet buffer make 36; at 4,800 samples per 100 ms that is 172,800.
  // The quiet tail is therefore part of the recording and not trimmed off.
  EXPECT_TRUE(logged(Level::Info, "Recording stopped: " + std::to_string(36 * 4800) + " samples, reason: Silence"));

  // Collected: a new recording starts.
  EXPECT_TRUE(recorder.start_recording(std::nullopt, false).ok());
  ASSERT_TRUE(audio.wait_for_running_stream());
  // No buffer was fed to this second recording, so stop_recording() answers with the text for an
  // empty one, and that answer is a success, not an error.
  auto text = recorder.stop_recording();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "Recording was empty");
}

TEST_F(RecorderTest, NoSpeechWithFastTimeoutAnswersNoSpeechWithoutEncoding) {
  ASSERT_TRUE(recorder.start_recording(std::nullopt, true).ok());
  ASSERT_TRUE(audio.wait_for_running_stream());
  const auto quiet = quiet_100ms();
  int fed = 0;
  // Stops at 100 buffers, 10 s of audio, so that a recorder whose timeout never fires fails the
  // checks below instead of looping forever. A refused feed also ends it.
  while (fed < 100 && audio.feed(std::span<const float>(quiet))) {
    ++fed;
    // The first 50 buffers, 5 s of audio, go in without a look at the stream. From the 51st on,
    // each is followed by up to 50 ms of real time for the recorder thread to close it.
    if (fed > 50 && audio.wait_for_no_stream(std::chrono::milliseconds(50))) break;
  }
  ASSERT_TRUE(audio.wait_for_no_stream());
  // At least 51 buffers must have been accepted, so the timeout may not fire before more than 5 s
  // of audio has gone in.
  EXPECT_GT(fed, 50);
  ASSERT_TRUE(wait_until_not_recording());

  auto outcome = recorder.stop_and_get_wav();
  ASSERT_TRUE(outcome.ok()) << outcome.error_text();
  EXPECT_EQ(outcome->kind, StopOutcome::Kind::NoSpeech);
  EXPECT_TRUE(outcome->mp3.empty());
  EXPECT_TRUE(logged(Level::Info, "Recording cancelled: no speech detected within timeout"));
  // An empty result alone could also come from an encode that was thrown away; the missing log
  // line shows that no finished encode was reported.
  EXPECT_EQ(count_logged("MP3 encoded"), 0u);
}

TEST_F(RecorderTest, EachSampleTypeIsRecordedAndAUserStopEncodesIt) {
  struct Case {
    SampleFormat format;
    std::uint16_t channels;
  };
  // One recorder serves all three cases, so each stop must also leave it ready for a start with
  // another device format.
  for (const Case c : {Case{SampleFormat::F32, 1}, Case{SampleFormat::I16, 2}, Case{SampleFormat::U16, 1}}) {
    SCOPED_TRACE(framework::sample_format_name(c.format));
    audio.set_devices({device("Mic", {16'000, c.channels, c.format})});
    ASSERT_TRUE(recorder.start_recording(std::nullopt, false).ok());
    ASSERT_TRUE(audio.wait_for_running_stream());
    // One second in ten buffers.
    const std::size_t n = 1600u * c.channels;
    // The three constants are similar levels in their own scales: 0.25 of full scale, 8,000 of
    // 32,768 (about 0.24), and 40,000, which lies 7,232 above the unsigned midpoint of 32,768
    // (about 0.22). None of them is silence.
    std::vector<float> f(n, 0.25f);
    std::vector<std::int16_t> s(n, 8000);
    std::vector<std::uint16_t> u(n, 40'000);
    for (int i = 0; i < 10; ++i) {
      // The span's element type selects the feed overload, so it has to agree with the format the
      // device was given above.
      const bool fed = c.format == SampleFormat::F32   ? audio.feed(std::span<const float>(f))
                       : c.format == SampleFormat::I16 ? audio.feed(std::span<const std::int16_t>(s))
                                                       : audio.feed(std::span<const std::uint16_t>(u));
      ASSERT_TRUE(fed);
    }
    auto outcome = recorder.stop_and_get_wav();
    ASSERT_TRUE(outcome.ok()) << outcome.error_text();
    EXPECT_EQ(outcome->kind, StopOutcome::Kind::StoppedByUser);
    EXPECT_GT(outcome->mp3.size(), 5'000u);  // 1 s at 48 kbit/s: ~6 kB
    // The logged count covers all channels together: 10 × 1,600 = 16,000 for one channel, 10 ×
    // 3,200 = 32,000 for two.
    EXPECT_TRUE(logged(Level::Info, "Recording stopped: " + std::to_string(10 * n) + " samples, reason: User"));
    EXPECT_TRUE(logged(Level::Info, std::string("Audio config: sample_rate=16000 Hz, channels=") +
                                        std::to_string(c.channels) +
                                        ", format=" + framework::sample_format_name(c.format)));
  }
}

TEST_F(RecorderTest, AStopBeforeTheFirstBufferIsEmpty) {
  ASSERT_TRUE(recorder.start_recording(std::nullopt, false).ok());
  ASSERT_TRUE(audio.wait_for_running_stream());
  auto second = recorder.start_recording(std::nullopt, false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error_text(), "Already recording");
  EXPECT_TRUE(recorder.is_recording());  // the first one is untouched
  auto outcome = recorder.stop_and_get_wav();
  ASSERT_TRUE(outcome.ok()) << outcome.error_text();
  EXPECT_EQ(outcome->kind, StopOutcome::Kind::Empty);
  // One stream in total shows that the second start was turned down before it reached the device.
  EXPECT_EQ(audio.streams_built().size(), 1u);
}

TEST_F(RecorderTest, ADeviceNameMustMatchExactlyOrTheDefaultIsUsedAfterOneWarning) {
  SimAudioDeviceSpec speakers = device("Speakers");
  speakers.input = false;
  SimAudioDeviceSpec unnamed;  // unreadable name: skipped, but counted in the listing
  // The last argument is the default input's position in this list, so 0 makes "Built-in Mic" the
  // fallback for every name that does not match.
  audio.set_devices({device("Built-in Mic"), unnamed, speakers, device("USB Mic")}, 0);

  struct Case {
    std::string wanted;
    std::string recorded_from;
    bool warned;
  };
  // Only the first name is an exact match. A trailing space, other letter case, and the name of a
  // device without input each lead to the default.
  const std::vector<Case> cases{
      {"USB Mic", "USB Mic", false},
      {"USB Mic ", "Built-in Mic", true},
      {"usb mic", "Built-in Mic", true},
      {"Speakers", "Built-in Mic", true},  // output only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    // Earlier cases have already logged this warning, so only the increase counts: exactly one for
    // a name that was not found, none for a match.
    const auto warnings_before = count_logged("not found, falling back to default");
    ASSERT_TRUE(recorder.start_recording(c.wanted, false).ok());
    ASSERT_TRUE(audio.wait_for_running_stream());
    auto outcome = recorder.stop_and_get_wav();
    ASSERT_TRUE(outcome.ok()) << outcome.error_text();
    // Earlier cases left their streams in this list; the last entry is the one this start built.
    EXPECT_EQ(audio.streams_built().back().device_name, c.recorded_from);
    EXPECT_EQ(count_logged("not found, falling back to default") - warnings_before, c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_TRUE(logged(Level::Warn, "Specified device '" + c.wanted + "' not found, falling back to default"));
    }
  }
  EXPECT_TRUE(logged(Level::Info, "🎤 AUDIO DEVICE SELECTED: USB Mic"));
  EXPECT_TRUE(logged(Level::Info, std::string(38, '=')));
  EXPECT_TRUE(logged(Level::Info, "  1. Built-in Mic"));
  EXPECT_TRUE(logged(Level::Info, "  3. USB Mic"));  // the unnamed device took number 2
  // The leading dot and space match only a numbered entry of the listing. The warning logged for
  // "Speakers" has a quote before the name, so it is not counted here.
  EXPECT_EQ(count_logged(". Speakers"), 0u);
}

// Each case breaks a different step of the start: finding the device, reading its format, building
// the stream, starting it. The start must return that step's own text.
TEST_F(RecorderTest, TheThreadsFailuresAreTheStartsOwnAnswer) {
  struct Case {
    std::string what;
    std::function<void(SimAudioInput&)> arrange;
    std::optional<std::string> device_name;
    std::string error;
    // Set only where the failure must also appear in the log at error level; for the other cases
    // the log is not checked.
    std::optional<std::string> error_log;
  };
  const std::vector<Case> cases{
      {"32-bit integer default format",
       [](SimAudioInput& a) {
         a.set_devices({device("Mic", {48'000, 1, SampleFormat::I32})});
       },
       std::nullopt, "Unsupported sample format: I32", std::nullopt},
      {"no default input", [](SimAudioInput& a) { a.set_devices({device("Mic")}, std::nullopt); }, std::nullopt,
       "No input device available", std::nullopt},
      {"no default after a failed match", [](SimAudioInput& a) { a.set_devices({device("Mic")}, std::nullopt); },
       "Other", "No input device available", std::nullopt},
      {"listing fails while matching",
       [](SimAudioInput& a) {
         a.set_devices({device("Mic")});
         // With a name to look for, a failed listing is an error of its own and does not lead to
         // the default device, unlike a listing that works but lacks the name.
         a.fail_listing("host went away");
       },
       "Mic", "Failed to enumerate input devices: host went away", std::nullopt},
      {"format unreadable",
       [](SimAudioInput& a) {
         auto d = device("Mic");
         d.format_error = "format query failed";
         a.set_devices({d});
       },
       std::nullopt, "format query failed", std::nullopt},
      {"stream cannot be built",
       [](SimAudioInput& a) {
         auto d = device("Mic");
         d.build_error = "device busy";
         a.set_devices({d});
       },
       std::nullopt, "device busy", std::nullopt},
      {"stream cannot start",
       [](SimAudioInput& a) {
         auto d = device("Mic");
         d.start_error = "start refused";
         a.set_devices({d});
       },
       std::nullopt, "start refused", "Failed to start audio stream: start refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the listing failure an earlier case may have set. This has to come before arrange,
    // which may set a new one. The devices need no reset because every case replaces them.
    audio.fail_listing(std::nullopt);
    c.arrange(audio);
    // The start waits for the stream, so it answers the failure itself and leaves nothing
    // behind: the next stop finds nothing to stop.
    auto started = recorder.start_recording(c.device_name, false);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error_text(), c.error);
    EXPECT_FALSE(recorder.is_recording());
    auto outcome = recorder.stop_and_get_wav();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error_text(), "Not recording");
    if (c.error_log) {
      EXPECT_TRUE(logged(Level::Error, *c.error_log));
    }
  }
  // Checked once after all cases: even the one whose stream was built but refused to start must
  // not leave it open.
  EXPECT_TRUE(audio.wait_for_no_stream());
}

TEST_F(RecorderTest, AStreamErrorIsLoggedAndTheCaptureGoesOn) {
  ASSERT_TRUE(recorder.start_recording(std::nullopt, false).ok());
  ASSERT_TRUE(audio.wait_for_running_stream());
  const auto loud = tone_100ms();
  ASSERT_TRUE(audio.feed(std::span<const float>(loud)));
  ASSERT_TRUE(audio.report_error("device unplugged"));
  // Checked without waiting, so the error has to be in the log by the time report_error returns.
  EXPECT_TRUE(logged(Level::Error, "Stream error: device unplugged"));
  EXPECT_TRUE(recorder.is_recording());
  auto outcome = recorder.stop_and_get_wav();
  ASSERT_TRUE(outcome.ok()) << outcome.error_text();
  EXPECT_EQ(outcome->kind, StopOutcome::Kind::StoppedByUser);
}

TEST(RecorderTimeout, AThreadThatDoesNotEndWithinFiveSecondsIsLeftAndTheSlotFreed) {
  SimDesktop desktop;
  LogCapture logs;
  auto& audio = desktop.platform().audio_input();
  // Each poll of the first stop moves virtual time on by its interval.
  std::atomic<bool> move_clock{true};
  // The callback keeps a reference to move_clock, which is declared before the recorder so that it
  // outlives it.
  AudioRecorder recorder{audio,
                         {wexlor::audio::recorder::kStopPollInterval, [&move_clock](framework::Clock::duration d) {
                            // Virtual time jumps a full interval while only about 1 ms of real
                            // time passes, so the five-second limit is reached after some fifty
                            // short sleeps.
                            if (move_clock) framework::Clock::advance(d);
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          }}};
  ASSERT_TRUE(recorder.start_recording(std::nullopt, false).ok());
  ASSERT_TRUE(audio.wait_for_running_stream());
  // Keeps the stream from being let go, so the recorder thread cannot end and the stop has to run
  // into its limit.
  audio.hold_release(true);

  // Both readings come from the virtual clock, which nothing but the poll callback moves here as
  // no audio is fed. The wait can therefore be compared for equality and not just within a margin.
  const auto before = framework::Clock::now();
  auto outcome = recorder.stop_and_get_wav();
  const auto waited = framework::Clock::now() - before;
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error_text(), "Recording thread failed to stop within timeout");
  EXPECT_EQ(waited, std::chrono::seconds(5));  // fifty polls of 100 ms, the first check at once
  // From here on polls no longer advance virtual time, so the second stop cannot time out while
  // its own thread is finishing.
  move_clock = false;

  // The first thread is still held at this point; giving up on it must be enough for the recorder
  // to count as idle and accept a new start.
  EXPECT_FALSE(recorder.is_recording());
  auto next = recorder.start_recording(std::nullopt, false);
  EXPECT_TRUE(next.ok());

  audio.hold_release(false);
  ASSERT_TRUE(audio.wait_for_running_stream());
  auto second = recorder.stop_and_get_wav();
  ASSERT_TRUE(second.ok()) << second.error_text();
  // The second recording got no audio, and nothing from the abandoned one may turn up in its
  // result.
  EXPECT_EQ(second->kind, StopOutcome::Kind::Empty);
  // The abandoned thread ends once its stream lets go.
  EXPECT_TRUE(audio.wait_for_no_stream());
  // The stream's end is not yet the thread's end. These 50 ms of real time let the abandoned
  // thread finish before the recorder, the log capture and the desktop are destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The stop checks its limit every interval, but its wait ends when the thread does: with an
// interval of an hour, a stop whose thread ends a moment later still returns.
TEST(RecorderStopWait, EndsWhenTheRecorderThreadEndsNotAtTheNextCheck) {
  SimDesktop desktop;
  auto& audio = desktop.platform().audio_input();
  // No wait callback is given, unlike in the timeout test, so this exercises the recorder's own
  // wait.
  AudioRecorder recorder{audio, {std::chrono::hours(1), {}}};
  ASSERT_TRUE(recorder.start_recording(std::nullopt, false).ok());
  ASSERT_TRUE(audio.wait_for_running_stream());
  const auto loud = tone_100ms();
  ASSERT_TRUE(audio.feed(std::span<const float>(loud)));

  // The thread cannot end before the stop has made its first check: its stream's release is held.
  audio.hold_release(true);
  // The stop blocks until the stream is released, so it runs on another thread while this one
  // keeps control of the release.
  auto stopped = std::async(std::launch::async, [&] { return recorder.stop_and_get_wav(); });
  // Gives the stop time to make its first check and begin waiting before the release is allowed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  audio.hold_release(false);

  // A minute is generous for a thread that is free to end, yet far below the one-hour interval, so
  // a stop that slept until its next check would fail here.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto outcome = stopped.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error_text();
  EXPECT_EQ(outcome->kind, StopOutcome::Kind::StoppedByUser);
}

// The recording is encoded while it is captured; what the stop answers is the stream one encode of
// everything captured gives, for one channel and for pairs.
TEST_F(RecorderTest, EncodingBesideTheCaptureGivesTheBytesOfOneWholeEncode) {
  for (const std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
    SCOPED_TRACE(channels);
    audio.set_devices({device("Mic", {48'000, channels, SampleFormat::I16})});
    ASSERT_TRUE(recorder.start_recording(std::nullopt, false).ok());
    ASSERT_TRUE(audio.wait_for_running_stream());
    // 1.5 s in 10 ms buffers, with pauses so that the encoder runs between them.
    std::vector<std::int16_t> fed;
    for (int buffer = 0; buffer < 150; ++buffer) {
      // 480 frames are 10 ms at 48 kHz; with two channels the samples alternate, so the buffer
      // holds 960.
      std::vector<std::int16_t> samples(480u * channels);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        // Counting from everything fed so far keeps the wave continuous across buffers: for one
        // channel, the second buffer begins at 480 / 48,000 = 0.01 s. Dividing by the channel
        // count gives both samples of a pair nearly the same time.
        const double t = static_cast<double>(fed.size() + i) / (48'000.0 * channels);
        // A 220 Hz tone, with 300 Hz on the second channel so that swapped or mixed channels would
        // change the bytes. The remainder adds repeatable noise from -300 to 300, which keeps the
        // peak at 9,300, well inside 16 bits.
        samples[i] = static_cast<std::int16_t>(9000.0 * std::sin(2.0 * M_PI * (220.0 + 80.0 * (i % channels)) * t) +
                                               static_cast<double>((buffer * 7919 + i * 104729) % 601) - 300.0);
      }
      ASSERT_TRUE(audio.feed(std::span<const std::int16_t>(samples)));
      fed.insert(fed.end(), samples.begin(), samples.end());
      // Pauses after buffers 0, 25, 50, 75, 100 and 125, so the encoder gets the audio in uneven
      // portions. The result must not depend on where those portions are cut.
      if (buffer % 25 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    auto outcome = recorder.stop_and_get_wav();
    ASSERT_TRUE(outcome.ok()) << outcome.error_text();
    ASSERT_EQ(outcome->kind, StopOutcome::Kind::StoppedByUser);
    const auto expected = wexlor::testing::one_call_mp3(fed, 48'000, channels);
    // Makes sure the reference is a real encode; two empty results would also compare equal.
    EXPECT_GT(expected.size(), 8'000u);
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of thousands of
    // bytes.
    EXPECT_TRUE(outcome->mp3 == expected) << outcome->mp3.size() << " bytes against " << expected.size();
  }
}

// ---- the microphone queries, through the page bridge ----

struct DeviceQueries : ::testing::Test {
  SimDesktop desktop;
  std::shared_ptr<framework::App> app;
  void SetUp() override {
    // Starts the whole application, so the queries pass through the registered commands. A fatal
    // failure here keeps the test body from running, so tests can use app without checking it.
    auto started = wexlor::lib::start(desktop.platform());
    ASSERT_TRUE(started.ok()) << started.error_text();
    app = *started;
    desktop.platform().settle();
  }
  framework::sim::InvokeAnswer ask(const std::string& command) {
    return desktop.platform().invoke("dashboard", "", command);
  }
};

TEST_F(DeviceQueries, ListTheInputDevicesInOrderAndNameTheDefault) {
  auto& audio = desktop.platform().audio_input();
  SimAudioDeviceSpec speakers = device("Speakers");
  speakers.input = false;
  SimAudioDeviceSpec unnamed;
  // Has a name but no readable configurations, which is enough to keep it out of the list, just
  // like an output or a device without a name.
  SimAudioDeviceSpec broken = device("Broken");
  broken.configs_unreadable = true;
  SimAudioDeviceSpec headset = device("Headset");

  struct Case {
    std::string what;
    std::vector<SimAudioDeviceSpec> devices;
    std::optional<std::size_t> default_input;
    std::optional<std::string> listing_error;
    framework::JsonValue listed;
    std::optional<std::string> current;  // none: rejected
  };
  // In the first case the default, 4, counts every device, including the three left out of the
  // answer: USB Mic 0, speakers 1, unnamed 2, broken 3, headset 4. The two devices called "USB
  // Mic" both stay in the list.
  const std::vector<Case> cases{
      {"mixed",
       {device("USB Mic"), speakers, unnamed, broken, headset, device("USB Mic")},
       4,
       std::nullopt,
       framework::JsonValue::array({"USB Mic", "Headset", "USB Mic"}),
       "Headset"},
      {"output only", {speakers}, std::nullopt, std::nullopt, framework::JsonValue::array(), std::nullopt},
      {"listing fails", {device("Mic")}, 0, "host down", framework::JsonValue::array(), "Mic"},
      {"default name unreadable",
       {unnamed, device("Mic")},
       0,
       std::nullopt,
       framework::JsonValue::array({"Mic"}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    audio.set_devices(c.devices, c.default_input);
    // Passing none removes the failure set by the "listing fails" case, so the case after it lists
    // normally again.
    audio.fail_listing(c.listing_error);
    auto listed = ask("get_audio_devices");
    ASSERT_TRUE(listed.answered);
    // The list query succeeds in every case, and a host that cannot list its devices gives an
    // empty array. The default is looked up separately and still answers "Mic" there.
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed.value, c.listed);
    auto current = ask("get_current_audio_device");
    ASSERT_TRUE(current.answered);
    if (c.current) {
      ASSERT_TRUE(current.ok) << current.error;
      EXPECT_EQ(current.value, framework::JsonValue(*c.current));
    } else {
      EXPECT_FALSE(current.ok);
      // No default at all and a default whose name cannot be read give the page the same text.
      EXPECT_EQ(current.error, "No default input device found");
    }
  }
}

TEST_F(DeviceQueries, TheSetupStepRegistersTheRecorder) {
  auto state = app->try_state<wexlor::vocabulary::recorder::RecorderState>();
  ASSERT_TRUE(state);
  // The recorder in the shared state is read under the state's mutex, since commands on other
  // threads may use it too.
  std::lock_guard lock(state->mutex);
  EXPECT_FALSE(state->recorder.is_recording());
}

}  // namespace recorder_test
