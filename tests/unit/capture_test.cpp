// The capture callback: sample conversions, level meter, silence detector, size guard, the sample
// storage and the channels that carry levels and commands off the audio thread.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "audio/channel.hpp"
#include "audio/level_meter.hpp"
#include "framework/clock.hpp"
#include "support/log_capture.hpp"

namespace capture_test {

using namespace std::chrono_literals;
using framework::Clock;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using wexlor::audio::capture::CaptureCallback;
using wexlor::audio::capture::CaptureObjects;
using wexlor::audio::capture::CommandReceiver;
using wexlor::audio::capture::RecorderCommand;
using wexlor::audio::capture::SampleBuffer;
using wexlor::audio::capture::StreamConverter;
namespace capture = wexlor::audio::capture;
namespace channel = wexlor::audio::channel;
namespace level_meter = wexlor::audio::level_meter;

// These tests drive the capture callback by hand, without an audio device. Capture feeds it a
// float and a 16-bit view of the same buffer; the samples land in shared storage, while levels and
// commands come out through two channels that the tests drain. Time is virtual and moves only when
// a test advances it, so the silence limits can be checked to a single clock tick. HeldElsewhere
// makes a lock busy, and the conversions, the sample buffer and the channels are also tested
// alone.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One recording's callback on the virtual clock, with both channels' receiving ends in hand.
class Capture {
 public:
  explicit Capture(bool fast_timeout = false, std::uint32_t sample_rate_hz = 48'000) {
    // Comes before the objects and the callback are built, so a start time taken while building
    // them is on the clock the tests advance.
    Clock::use_virtual_time();
    auto [level_tx, level_rx] = channel::make_channel<double>(level_meter::kLevelChannelCapacity);
    auto [command_tx, command_rx] = channel::make_channel<RecorderCommand>(capture::kCommandChannelCapacity);
    levels = std::move(level_rx);
    commands = std::move(command_rx);
    objects = CaptureObjects::create(std::move(level_tx), sample_rate_hz, 3s);
    // Both command senders feed the same channel, so drain_commands sees the commands of either in
    // the order they were sent.
    callback = std::make_shared<CaptureCallback>(command_tx, command_tx, objects, fast_timeout);
  }
  // The clock switch is shared by the whole process, so two Capture objects must not overlap: the
  // first to go would put the other back on real time.
  ~Capture() { Clock::use_real_time(); }

  // A buffer of `n` samples all equal to `value` (its RMS is |value|).
  void feed(float value, std::size_t n = 480) {
    std::vector<float> floats(n, value);
    std::vector<std::int16_t> ints(n, capture::f32_to_i16(value));
    callback->on_audio_input(floats, ints);
  }

  std::vector<RecorderCommand> drain_commands() {
    std::vector<RecorderCommand> out;
    while (auto command = commands.try_recv()) out.push_back(*command);
    return out;
  }
  std::vector<double> drain_levels() {
    std::vector<double> out;
    while (auto level = levels.try_recv()) out.push_back(*level);
    return out;
  }
  std::vector<std::int16_t> stored() {
    // Storage is guarded by its own mutex, and the copy is made while it is held.
    std::lock_guard lock(objects.samples->mutex);
    return objects.samples->to_vector();
  }

  level_meter::LevelReceiver levels;
  CommandReceiver commands;
  CaptureObjects objects;
  std::shared_ptr<CaptureCallback> callback;
};

// Holds a mutex from another thread (a lock the audio thread finds busy) until destroyed.
class HeldElsewhere {
 public:
  // Returns once the other thread really has the mutex. A second thread is needed because trying a
  // std::mutex from the thread that already owns it is undefined behaviour.
  explicit HeldElsewhere(std::mutex& mutex)
      : thread_([this, &mutex] {
          std::lock_guard held(mutex);
          std::unique_lock lock(m_);
          locked_ = true;
          cv_.notify_all();
          // Waiting gives up m_ but not the mutex under test, which stays held until this lambda
          // returns.
          cv_.wait(lock, [this] { return release_; });
        }) {
    std::unique_lock lock(m_);
    // The predicate covers the case where the thread sets locked_ and notifies before this wait
    // begins.
    cv_.wait(lock, [this] { return locked_; });
  }
  ~HeldElsewhere() {
    {
      // This lock must end before the join below: the thread needs m_ to wake up, and holding it
      // here would deadlock.
      std::lock_guard lock(m_);
      release_ = true;
    }
    cv_.notify_all();
    // Once the join returns, the mutex is free, so code after the enclosing block can count on
    // getting it.
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool locked_ = false;
  bool release_ = false;
  // Declared last because members are built in this order: the thread starts at once and uses the
  // mutex, the condition variable and both flags.
  std::thread thread_;
};

// ---- conversions ----

TEST(SampleConversion, FloatToSixteenBitClampsTruncatesAndZeroesNaN) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // Values are clamped to ±1, multiplied by 32767 and cut towards zero: 0.5 gives 16383.5 and so
  // 16383, 0.00003 gives 0.98 and so 0, and -0.00004 gives -1.31 and so -1. The result therefore
  // does not reach -32768.
  const Case cases[] = {
      {1.0f, 32767}, {-1.0f, -32767}, {2.0f, 32767},   {-3.5f, -32767}, {kInf, 32767},   {-kInf, -32767},
      {kNaN, 0},     {0.5f, 16383},   {-0.5f, -16383}, {0.00003f, 0},   {-0.00004f, -1}, {0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(capture::f32_to_i16(c.in), c.out);
  }
}

TEST(SampleConversion, SixteenBitSignedDividesBy32767AndUnsignedIsOffset) {
  EXPECT_EQ(capture::i16_to_f32(32767), 1.0f);
  EXPECT_FLOAT_EQ(capture::i16_to_f32(-32768), -32768.0f / 32767.0f);  // about -1.00003
  EXPECT_LT(capture::i16_to_f32(-32768), -1.0f);
  EXPECT_FLOAT_EQ(capture::i16_to_f32(16384), 16384.0f / 32767.0f);

  struct Case {
    std::uint16_t in;
    float f;
    std::int16_t s;
  };
  // Unsigned samples are centred on 32768 and divided by 32768, not by 32767 as signed ones are:
  // 49152 - 32768 = 16384, which is 0.5. Dividing by a power of two is exact here, so the floats
  // can be compared for equality.
  const Case cases[] = {
      {0, -1.0f, -32768},   {32768, 0.0f, 0}, {65535, 32767.0f / 32768.0f, 32767}, {32767, -1.0f / 32768.0f, -1},
      {49152, 0.5f, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(capture::u16_to_f32(c.in), c.f);
    EXPECT_EQ(capture::u16_to_i16(c.in), c.s);
  }
}

// The stream adapters make both views of one buffer: the 16-bit view lands in the recording and
// the float view drives the meter (its first smoothing step is 0.3 × RMS).
TEST(SampleConversion, StreamConverterStoresTheSixteenBitViewOfEachType) {
  struct Case {
    const char* type;
    std::vector<std::int16_t> expected;
    float rms;
  };
  const std::vector<float> f32_in = {1.5f, -1.0f, kNaN, 0.25f};
  const std::vector<std::int16_t> i16_in = {32767, -32768, 0, 100};
  const std::vector<std::uint16_t> u16_in = {0, 65535, 32768, 40000};
  // NaN as the expected RMS means the meter is not checked, since a NaN sample leaves the buffer
  // without a usable RMS. For u16, 40000 - 32768 gives the stored 7232.
  const Case cases[] = {
      {"f32", {32767, -32767, 0, 8191}, kNaN},
      {"i16", i16_in, std::sqrt((1.0f + std::pow(32768.0f / 32767.0f, 2.0f) + std::pow(100.0f / 32767.0f, 2.0f)) / 4)},
      {"u16",
       {-32768, 32767, 0, 7232},
       std::sqrt((1.0f + std::pow(32767.0f / 32768.0f, 2.0f) + std::pow(7232.0f / 32768.0f, 2.0f)) / 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A new Capture for each type starts the meter at zero; a level left from the previous type
    // would add to the 0.3 × RMS expected below.
    Capture cap;
    StreamConverter converter(cap.callback, 2);  // smaller than the buffer: the scratch grows
    if (std::string(c.type) == "f32") converter.on_f32(f32_in);
    if (std::string(c.type) == "i16") converter.on_i16(i16_in);
    if (std::string(c.type) == "u16") converter.on_u16(u16_in);
    EXPECT_EQ(cap.stored(), c.expected);
    if (!std::isnan(c.rms)) {
      EXPECT_THAT(cap.objects.meter->smoothed_level(), FloatNear(0.3f * c.rms, 1e-6f));
    }
  }
}

// ---- level meter ----

TEST(LevelMeter, DisplayLevelBandsAndContinuityAtTheEdges) {
  struct Case {
    float s;
    double level;
  };
  // The level is linear within each band, so midpoints are easy to check: 0.003 lies halfway from
  // 0.001 to 0.005 and gives 0.15, 0.0125 gives 0.3 + 0.4 / 2 = 0.5, and 0.06 gives 0.7 + 0.25 / 2
  // = 0.825. From 0.1 up the level stays at 0.95.
  const Case cases[] = {
      {0.0f, 0.0},  {0.0005f, 0.0}, {0.001f, 0.0}, {0.003f, 0.15}, {0.005f, 0.3}, {0.0125f, 0.5},
      {0.02f, 0.7}, {0.06f, 0.825}, {0.1f, 0.95},  {0.2f, 0.95},   {kNaN, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_NEAR(level_meter::display_level(c.s), c.level, 1e-5);
  }
  EXPECT_EQ(level_meter::display_level(0.2f), 0.95);  // exact, not 0.95f widened
  EXPECT_EQ(level_meter::display_level(std::nextafter(0.001f, 0.0f)), 0.0);
  // Compares the largest float below each edge with the edge itself, so a jump between
  // neighbouring bands would show.
  for (float edge : {0.005f, 0.02f, 0.1f}) {
    SCOPED_TRACE(edge);
    EXPECT_NEAR(level_meter::display_level(std::nextafter(edge, 0.0f)), level_meter::display_level(edge), 1e-5);
  }
}

TEST(LevelMeter, SmoothsTowardsTheInputAndSendsEveryTenthOfTheRate) {
  Capture cap;
  std::vector<float> smoothed;
  std::vector<std::size_t> sent_after;
  // Each step keeps 0.7 of the old level and adds 0.3 of the new RMS: 0.3, then 0.21 + 0.3 = 0.51,
  // then 0.357 + 0.3 = 0.657. The run goes one buffer past the second level so that the restarted
  // count can be seen.
  for (std::size_t buffer = 1; buffer <= 21; ++buffer) {
    cap.feed(1.0f, 512);
    smoothed.push_back(cap.objects.meter->smoothed_level());
    if (!cap.drain_levels().empty()) sent_after.push_back(buffer);
  }
  EXPECT_THAT(std::vector<float>(smoothed.begin(), smoothed.begin() + 3),
              ElementsAre(FloatNear(0.3f, 1e-6f), FloatNear(0.51f, 1e-6f), FloatNear(0.657f, 1e-6f)));
  // 10 × 512 = 5120 ≥ 4800; restarting at 0 (not at the excess 320) keeps the tenth buffer.
  EXPECT_THAT(sent_after, ElementsAre(10, 20));
  // Buffer 20 sent a level and set the count to zero, so buffer 21 alone is in it.
  EXPECT_EQ(cap.objects.meter->sample_count(), 512u);
}

TEST(LevelMeter, TwoChannelsSendTwiceAsOftenAndTheLevelIsMapped) {
  Capture cap(false, 16'000);  // 1600 samples per level
  // 800 samples are half of what a level needs, so this buffer is smoothed in but sends nothing.
  cap.feed(0.0125f, 800);
  EXPECT_TRUE(cap.drain_levels().empty());
  cap.feed(0.0125f, 800);
  const auto levels = cap.drain_levels();
  ASSERT_EQ(levels.size(), 1u);
  // Two buffers of 0.0125 smooth to 0.3 × 0.0125 × (1 + 0.7) = 0.006375, in the 0.005–0.02 band:
  // (0.006375 − 0.005) / 0.015 × 0.4 + 0.3.
  EXPECT_THAT(cap.objects.meter->smoothed_level(), FloatNear(0.006375f, 1e-7f));
  EXPECT_NEAR(levels[0], 0.3366667, 1e-5);
}

// Once the reader is gone the meter says so once, at debug level, under its own target.
TEST(LevelMeter, UnreadLevelsAreLoggedOnceAndDropped) {
  wexlor::testing::LogCapture logs(wexlor::testing::LogCapture::all_levels());
  Capture cap;
  // Dropping the receiver closes the channel, so sends now fail as disconnected, not as full.
  cap.levels.reset();
  for (int i = 0; i < 30; ++i) cap.feed(0.5f, 512);  // three levels due
  EXPECT_THAT(logs.lines(), ElementsAre(wexlor::testing::LogCapture::line(
                                "wexlor_app_lib::audio::level_meter", framework::log::Level::Debug,
                                "Failed to send audio level: channel disconnected (sending on a closed channel)")));
  // The failed sends cost no audio: all 30 buffers are stored.
  EXPECT_EQ(cap.objects.samples->size(), 30u * 512);
}

// ---- silence detector ----

TEST(SilenceDetector, SilenceStopsOnlyStrictlyAfterThreeSecondsFollowingSpeech) {
  Capture cap;
  cap.feed(0.0f);
  // Longer than both silence limits, so the missing command comes from there having been no
  // speech, not from too little time.
  Clock::advance(10s);
  cap.feed(0.0f);  // no speech yet and no fast timeout: nothing
  cap.feed(0.1f);
  EXPECT_TRUE(cap.objects.detector->speech_detected());
  Clock::advance(3s);
  cap.feed(0.0f);
  EXPECT_TRUE(cap.drain_commands().empty());
  // One tick more than the three seconds: the comparison is strict, and the pause is measured from
  // the last loud buffer.
  Clock::advance(Clock::duration(1));
  cap.feed(0.0f);
  cap.feed(0.0f);  // sent again for every later quiet buffer
  EXPECT_THAT(cap.drain_commands(), ElementsAre(RecorderCommand::SilenceDetected, RecorderCommand::SilenceDetected));
  cap.feed(0.2f);  // speech again restarts the pause
  // Two seconds after the new speech is within the limit, though more than five have passed since
  // the first.
  Clock::advance(2s);
  cap.feed(0.0f);
  EXPECT_TRUE(cap.drain_commands().empty());
}

TEST(SilenceDetector, ThresholdItselfCountsAsQuiet) {
  // Time is passed in as an argument here, so this test needs no virtual clock. One second is
  // short of both limits, which leaves speech_detected as the way to tell the two inputs apart.
  capture::SilenceDetector detector(Clock::time_point{}, 3s);
  EXPECT_EQ(detector.observe(0.005f, Clock::time_point{} + 1s, true), std::nullopt);
  EXPECT_FALSE(detector.speech_detected());
  EXPECT_EQ(detector.observe(std::nextafter(0.005f, 1.0f), Clock::time_point{} + 1s, true), std::nullopt);
  EXPECT_TRUE(detector.speech_detected());
}

TEST(SilenceDetector, NoSpeechStopsOnlyWithFastTimeoutAndAfterMoreThanFiveSeconds) {
  struct Case {
    bool fast_timeout;
    Clock::duration quiet_for;
    bool stops;
  };
  // Without the fast timeout even ten minutes of quiet send nothing; with it, exactly five seconds
  // are still accepted and one tick more stops.
  const Case cases[] = {
      {false, 5s + Clock::duration(1), false},
      {false, 10min, false},
      {true, 5s, false},
      {true, 5s + Clock::duration(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fast_timeout << " " << c.quiet_for.count());
    Capture cap(c.fast_timeout);
    Clock::advance(c.quiet_for);
    cap.feed(0.001f);
    const auto commands = cap.drain_commands();
    if (c.stops) {
      EXPECT_THAT(commands, ElementsAre(RecorderCommand::NoSpeechTimeout));
    } else {
      EXPECT_TRUE(commands.empty());
    }
  }
}

// ---- size guard, storage, busy locks ----

TEST(SizeGuard, BufferThatWouldCrossTheLimitIsNotStored) {
  Capture cap;
  // A sample takes two bytes, so 480 samples are 960 bytes; setting the counter avoids really
  // storing 500 MB.
  cap.objects.bytes->store(524'288'000u - 960);  // as if 500 MB minus 480 samples came before
  cap.feed(0.5f, 480);                           // exactly reaches the limit: accepted
  EXPECT_EQ(cap.objects.bytes->load(), 524'288'000u);
  EXPECT_TRUE(cap.drain_commands().empty());
  // One sample would make 524288002 bytes. The whole buffer is refused, the counter stays at the
  // limit, and a Stop command goes out.
  cap.feed(0.5f, 1);
  EXPECT_EQ(cap.objects.bytes->load(), 524'288'000u);
  EXPECT_EQ(cap.objects.samples->size(), 480u);
  EXPECT_THAT(cap.drain_commands(), ElementsAre(RecorderCommand::Stop));
  // The refused total is the size the recording would have had, two bytes over the limit, and is
  // the number the message shows.
  EXPECT_EQ(cap.objects.bytes->rejected_total(), 524'288'000u + 2);
  EXPECT_EQ(capture::size_limit_message(cap.objects.bytes->rejected_total()),
            "Recording size 524288002 bytes (500.0MB) exceeds maximum of 500MB");
  EXPECT_EQ(capture::size_limit_message(629145600),
            "Recording size 629145600 bytes (600.0MB) exceeds maximum of 500MB");
}

TEST(SampleBufferTest, KeepsOrderAcrossBlockBoundaries) {
  for (const bool provision_ahead : {false, true}) {
    SCOPED_TRACE(provision_ahead ? "blocks from the helper" : "blocks allocated on append");
    SampleBuffer buffer(0, provision_ahead);
    std::vector<std::int16_t> expected;
    // Wraps round during the run, since far more than 32767 samples are written; the expected data
    // is copied from the same chunks, so the comparison still holds.
    std::int16_t next = 0;
    // Odd chunk sizes so appends straddle the block edges, one larger than a whole block, and
    // more blocks in all than the helper keeps ready.
    std::vector<std::size_t> sizes = {1, 4799, SampleBuffer::kSamplesPerBlock + 3, 65533, 7};
    for (int i = 0; i < 8; ++i) sizes.push_back(SampleBuffer::kSamplesPerBlock - 1);
    for (const std::size_t n : sizes) {
      std::vector<std::int16_t> chunk(n);
      for (auto& s : chunk) s = next++;
      buffer.append(chunk);
      expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(buffer.size(), expected.size());
    EXPECT_EQ(buffer.to_vector(), expected);
    if (!provision_ahead) {
      // Rounds up to whole blocks: exactly one block of samples needs one, and a single sample
      // more needs two. This count is checked only where no helper provides blocks ahead.
      EXPECT_EQ(buffer.blocks_allocated_on_append(), (expected.size() - 1) / SampleBuffer::kSamplesPerBlock + 1);
    }
  }
}

TEST(BusyLocks, BusyMeterSkipsAndBusyBufferFailsTheRecordingOnce) {
  Capture cap;
  {
    // With both locks busy the callback has to skip the meter and the detector without waiting; if
    // it waited, feed would not return, because the locks are let go at the end of this block.
    HeldElsewhere meter(cap.objects.meter->mutex);
    HeldElsewhere detector(cap.objects.detector->mutex);
    cap.feed(0.5f);
  }
  EXPECT_EQ(cap.objects.meter->smoothed_level(), 0.0f);
  EXPECT_FALSE(cap.objects.detector->speech_detected());
  EXPECT_EQ(cap.objects.samples->size(), 480u);  // the append still happens
  EXPECT_EQ(cap.objects.error->get(), std::nullopt);
  {
    HeldElsewhere buffer(cap.objects.samples->mutex);
    cap.feed(0.5f);
    cap.feed(0.5f);
  }
  cap.feed(0.5f);
  EXPECT_EQ(cap.objects.error->get(), std::optional<std::string>("Failed to acquire audio buffer lock"));
  EXPECT_EQ(cap.objects.samples->size(), 960u);  // the two buffers that met the busy lock are lost
  // Four buffers of 480 samples at two bytes each: the count includes the two that were not
  // stored, so it can run ahead of the storage.
  EXPECT_EQ(cap.objects.bytes->load(), 4u * 960);
}

TEST(BusyLocks, EmptyBufferChangesNothing) {
  Capture cap(true);
  // Past the five second limit with the fast timeout on, so a quiet buffer with samples would send
  // NoSpeechTimeout here.
  Clock::advance(6s);
  cap.callback->on_audio_input({}, {});
  EXPECT_TRUE(cap.drain_commands().empty());
  EXPECT_EQ(cap.objects.meter->sample_count(), 0u);
  // A mean over no samples would be 0 / 0, and that NaN would stay in the smoothed level for good.
  EXPECT_TRUE(std::isfinite(cap.objects.meter->smoothed_level()));
}

// ---- channels ----

TEST(Channel, EndsWhenTheLastSenderGoesAndRefusesWhenFullOrUnread) {
  auto [tx, rx] = channel::make_channel<int>(4);
  auto second = tx;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tx.send(i), channel::SendError::None);
  // A refused value is not queued: 99 is missing from what is received below.
  EXPECT_EQ(second.send(99), channel::SendError::Full);
  EXPECT_EQ(rx.recv(), 0);
  // The one value just received freed one slot, and either sender may use it.
  EXPECT_EQ(second.send(4), channel::SendError::None);
  tx.reset();
  // The copy keeps the channel open after the first sender is gone.
  EXPECT_TRUE(rx.has_senders());
  second.reset();
  std::vector<int> rest;
  while (auto v = rx.recv()) rest.push_back(*v);  // drains, then ends instead of blocking
  EXPECT_THAT(rest, ElementsAre(1, 2, 3, 4));

  auto [tx2, rx2] = channel::make_channel<int>(4);
  rx2.reset();
  EXPECT_EQ(tx2.send(1), channel::SendError::Disconnected);
}

TEST(Channel, ConcurrentSendersDeliverEveryValueOnceAndWakeABlockedReceiver) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 20'000;
  // Far smaller than the 80,000 values sent, so senders can meet a full channel and have to try
  // again.
  auto [tx, rx] = channel::make_channel<int>(64);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([sender = tx, s]() mutable {
      for (int i = 0; i < kPerSender; ++i) {
        while (sender.send(s * kPerSender + i) == channel::SendError::Full) std::this_thread::yield();
      }
    });
  }
  // Each thread has its own copy of the sender. This one must go too, or the receiving loop below
  // would wait for ever after the last value.
  tx.reset();
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  // Joined only after the draining loop: joined first, the senders would keep retrying on a full
  // channel and never finish.
  for (auto& t : senders) t.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSenders * kPerSender));
  // The ranges of the senders do not overlap, so a value delivered twice would make the set
  // smaller than the list; together with the right total this means nothing was lost.
  std::set<int> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size());
}

}  // namespace capture_test
