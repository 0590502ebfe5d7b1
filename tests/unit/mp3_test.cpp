/*
 * Encodes generated speech or tones with the recorder's MP3 code and checks the streams, error
 * texts and log lines it gives. decode() turns a stream back into samples through mpg123, and the
 * energy helpers measure them; the codec is lossy, so input and output are compared by power,
 * length and position with a tolerance, not sample by sample. Where two ways of encoding must
 * agree, the encoded bytes are compared exactly. encode_mp3() takes a whole recording, while
 * Mp3Encoder is fed in pieces and closed with finish().
 */
#include "audio/mp3.hpp"

#include <gtest/gtest.h>
#include <mpg123.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "framework/clock.hpp"
#include "support/log_capture.hpp"
#include "support/mp3_reference.hpp"

namespace mp3_test {

namespace recorder = wexlor::audio::recorder;
using framework::log::Level;
using wexlor::testing::LogCapture;

// Stays at zero rate and zero channels if decoding fails early; frames() and seconds() then give 0
// instead of dividing by zero.
struct Decoded {
  long rate_hz = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;  // interleaved

  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / static_cast<std::size_t>(channels); }
  double seconds() const { return rate_hz == 0 ? 0.0 : static_cast<double>(frames()) / static_cast<double>(rate_hz); }
  // There is no range check. In a stereo stream, frame 10 of channel 1 is sample 10 * 2 + 1 = 21.
  std::int16_t at(std::size_t frame, int channel) const {
    return samples[frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)];
  }
};

struct Mpg123Deleter {
  void operator()(mpg123_handle* handle) const {
    mpg123_close(handle);
    mpg123_delete(handle);
  }
};

// Decodes a whole MP3 held in memory to 16-bit samples at the stream's own rate and channel count.
Decoded decode(const std::vector<std::uint8_t>& mp3) {
  Decoded out;
  const int fd = memfd_create("mp3_test", 0);
  if (fd < 0) {
    // ADD_FAILURE marks the test as failed but does not leave the function, and ASSERT cannot be
    // used in one that returns a value. The empty result then stops the callers at their check for
    // two channels.
    ADD_FAILURE() << "memfd_create failed";
    return out;
  }
  // Writing leaves the file position at the end, so it is set back to the start for mpg123 to read
  // from there. A short write counts as a failure.
  if (write(fd, mp3.data(), mp3.size()) != static_cast<ssize_t>(mp3.size()) || lseek(fd, 0, SEEK_SET) != 0) {
    ADD_FAILURE() << "could not stage the MP3";
    close(fd);
    return out;
  }
  int error = MPG123_OK;
  std::unique_ptr<mpg123_handle, Mpg123Deleter> handle(mpg123_new(nullptr, &error));
  if (!handle) {
    ADD_FAILURE() << "mpg123_new: " << mpg123_plain_strerror(error);
    close(fd);
    return out;
  }
  // All output formats are cleared, then signed 16-bit is allowed at every rate the library knows.
  // No other sample type can come out, which the cast to int16_t below relies on.
  mpg123_format_none(handle.get());
  const long* rates = nullptr;
  std::size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (std::size_t i = 0; i < rate_count; ++i) {
    mpg123_format(handle.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  if (mpg123_open_fd(handle.get(), fd) != MPG123_OK) {
    ADD_FAILURE() << "mpg123_open_fd: " << mpg123_strerror(handle.get());
    close(fd);
    return out;
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    std::size_t done = 0;
    const int rc = mpg123_read(handle.get(), buffer.data(), buffer.size(), &done);
    const auto* first = reinterpret_cast<const std::int16_t*>(buffer.data());
    // The samples are stored before the return code is looked at, because the read that reports
    // the end may still deliver data. The count in done is in bytes, hence the division.
    out.samples.insert(out.samples.end(), first, first + done / sizeof(std::int16_t));
    if (rc == MPG123_DONE) break;
    // A new format is news and not an error: mpg123 reports it when it meets the first frame, and
    // the loop simply reads on.
    if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) {
      ADD_FAILURE() << "mpg123_read: " << mpg123_strerror(handle.get());
      break;
    }
  }
  int encoding = 0;
  mpg123_getformat(handle.get(), &out.rate_hz, &out.channels, &encoding);
  // The descriptor given to mpg123_open_fd() stays the caller's, so the handle is released first
  // and the descriptor closed after it.
  handle.reset();
  close(fd);
  return out;
}

// Voiced-speech stand-in: harmonics of a gliding pitch under a syllable-rate envelope, plus a
// little noise, so the encoder has real work and every sample differs from its neighbours.
std::vector<std::int16_t> speech_like(std::uint32_t rate_hz, double seconds, std::uint32_t seed = 7) {
  // The fixed default seed makes repeated calls give the same samples, so tests can be repeated
  // and their inputs compared.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 300.0);
  const auto count = static_cast<std::size_t>(seconds * rate_hz);
  std::vector<std::int16_t> out(count);
  double phase = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate_hz;
    const double pitch_hz = 150.0 + 40.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
    // The phase is summed step by step because the pitch moves between 110 and 190 Hz. Multiplying
    // the current pitch by the time instead would distort the glide.
    phase += 2 * std::numbers::pi * pitch_hz / rate_hz;
    double voiced = 0.0;
    // The eighth harmonic reaches at most 8 * 190 = 1520 Hz, far below half of the lowest sample
    // rate used here.
    for (int h = 1; h <= 8; ++h) voiced += std::sin(h * phase) / h;
    const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);
    // Converting a double outside the 16-bit range would be undefined, so rare noise peaks are
    // clamped first.
    out[i] = static_cast<std::int16_t>(std::clamp(5000.0 * envelope * voiced + noise(rng), -32768.0, 32767.0));
  }
  return out;
}

// Summed as double: a full-scale square is about 2^30, so two of them would already overflow a
// 32-bit integer.
double energy(std::span<const std::int16_t> samples) {
  double sum = 0.0;
  for (const std::int16_t s : samples) sum += static_cast<double>(s) * s;
  return sum;
}

// Starting at from_frame lets a test measure only the end of a recording.
double channel_energy(const Decoded& decoded, int channel, std::size_t from_frame = 0) {
  double sum = 0.0;
  for (std::size_t f = from_frame; f < decoded.frames(); ++f)
    sum += static_cast<double>(decoded.at(f, channel)) * decoded.at(f, channel);
  return sum;
}

// The expected sizes are 1.25 bytes per sample plus 7200, with the fraction dropped. 48,000
// samples give 60,000 + 7,200 = 67,200, and 3 samples give 3.75 + 7,200, cut to 7,203.
TEST(Mp3BufferSize, CoversTheEncodersWorstCase) {
  const struct {
    std::size_t samples;
    std::size_t bytes;
  } cases[] = {{48'000, 67'200}, {0, 7'200}, {1, 7'201}, {3, 7'203}, {44'101, 62'326}};
  for (const auto& c : cases) EXPECT_EQ(recorder::mp3_buffer_size(c.samples), c.bytes) << c.samples << " samples";
}

// The same number means different things depending on the call that returned it: -1 is "Generic"
// from a setting and "BufferTooSmall" from encoding. A code unknown to its group keeps its number,
// as in "Other(-5)".
TEST(Mp3ErrorKinds, NameLibraryCodesByCallGroup) {
  const struct {
    int code;
    const char* setting;
    const char* encoding;
  } cases[] = {
      {-1, "Generic", "BufferTooSmall"},   {-2, "Other(-2)", "NoMem"},           {-3, "Other(-3)", "InvalidState"},
      {-4, "Other(-4)", "PsychoAcoustic"}, {-5, "Other(-5)", "Other(-5)"},       {-10, "NoMem", "Other(-10)"},
      {-11, "BadBRate", "Other(-11)"},     {-12, "BadSampleFreq", "Other(-12)"}, {-13, "InternalError", "Other(-13)"},
      {-14, "Other(-14)", "Other(-14)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recorder::setting_error_kind(c.code), c.setting) << c.code;
    EXPECT_EQ(recorder::encoding_error_kind(c.code), c.encoding) << c.code;
  }
}

TEST(EncodeMp3, RejectsBadSetupsWithTheirTextsAndLogsOnlySuccess) {
  const std::vector<std::int16_t> samples = speech_like(16'000, 0.1);
  const struct {
    const char* name;
    std::uint16_t channels;
    std::uint32_t rate_hz;
    const char* error;  // nullptr: encodes
  } cases[] = {
      {"no channels", 0, 16'000, "Invalid channel count: 0"},
      {"four channels", 4, 16'000, "Invalid channel count: 4"},
      {"zero rate refused by the encoder", 1, 0, "Failed to set sample rate: Generic"},
      // Limited to the signed 32-bit maximum rather than wrapping to a negative rate.
      {"rate beyond the signed range", 1, 4'294'967'295U, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the line counts below from including an earlier case's
    // log.
    const LogCapture log;
    const auto result = recorder::encode_mp3(samples, c.rate_hz, c.channels);
    if (c.error == nullptr) {
      ASSERT_TRUE(result.ok()) << result.error_text();
      EXPECT_FALSE(result->empty());
      EXPECT_EQ(log.lines().size(), 1U);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error_text(), c.error);
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(EncodeMp3, LogsSizesRatioAndTimeTaken) {
  // Virtual time does not run on by itself, so the time taken is logged as exactly 0ns.
  framework::Clock::use_virtual_time();
  const LogCapture log;
  const std::vector<std::int16_t> samples = speech_like(48'000, 1.0);  // 96,000 bytes
  const auto result = recorder::encode_mp3(samples, 48'000, 1);
  // Real time comes back before the first ASSERT, which could leave the test early and keep later
  // tests on the virtual clock.
  framework::Clock::use_real_time();
  ASSERT_TRUE(result.ok()) << result.error_text();

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1U);
  // The ratio is compared by value, so only its digits are left to the formatter.
  std::string head = LogCapture::line("wexlor_app_lib::audio::recorder", Level::Info,
                                      "🎵 MP3 encoded: 93KB -> " + std::to_string(result->size() / 1024) + "KB (");
  head.pop_back();  // the line feed
  const std::string tail = "x) in 0ns\n";
  const std::string& line = lines[0];
  ASSERT_EQ(line.substr(0, head.size()), head);
  // Strictly longer, so at least one character of the ratio lies between head and tail. It also
  // keeps the substr() and the pointers below within the line.
  ASSERT_GT(line.size(), head.size() + tail.size()) << line;
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  const char* const ratio_begin = line.data() + head.size();
  const char* const ratio_end = line.data() + line.size() - tail.size();
  double ratio = 0.0;
  const auto parsed = std::from_chars(ratio_begin, ratio_end, ratio);
  // from_chars stops at the first character it cannot use, so reaching ratio_end shows that
  // nothing but the number stood there.
  EXPECT_EQ(parsed.ptr, ratio_end) << line;
  // Exact equality is meant: the log has to print enough digits to read back as the same double,
  // and a ratio rounded to two places would fail.
  EXPECT_EQ(ratio, 96'000.0 / static_cast<double>(result->size()));
}

TEST(EncodeMp3, MonoIsCarriedOnTwoIdenticalChannels) {
  for (const std::uint32_t rate_hz : {16'000U, 44'100U, 48'000U}) {
    SCOPED_TRACE(rate_hz);
    const std::vector<std::int16_t> input = speech_like(rate_hz, 1.0);
    const auto mp3 = recorder::encode_mp3(input, rate_hz, 1);
    ASSERT_TRUE(mp3.ok()) << mp3.error_text();
    const Decoded decoded = decode(*mp3);
    ASSERT_EQ(decoded.channels, 2);
    // The codec may add padding but must not shorten the recording, so only a lower limit is
    // checked.
    EXPECT_GE(decoded.seconds(), 1.0);

    std::size_t differing = 0;
    for (std::size_t f = 0; f < decoded.frames(); ++f) differing += decoded.at(f, 0) != decoded.at(f, 1);
    EXPECT_EQ(differing, 0U);
    // The signal itself survives (same power per second as the input, within the codec's loss).
    const double power_in = energy(input) / rate_hz;
    // Dividing by the decoded rate keeps the comparison right even if the stream's rate differs
    // from the input's.
    const double power_out = channel_energy(decoded, 0) / static_cast<double>(decoded.rate_hz);
    EXPECT_NEAR(power_out / power_in, 1.0, 0.3);
  }
}

TEST(EncodeMp3, TwoChannelsKeepTheirOrderAndSkipAnUnpairedLastSample) {
  // Left speaks, right is silent; one sample past the pairs (and one past the span) is a full-scale
  // spike, so encoding either of them changes the stream.
  const std::vector<std::int16_t> left = speech_like(16'000, 1.0);
  // Covers no pair at all, a single pair and a full second: 2 * 16,000 - 1 = 31,999 samples, which
  // is 15,999 pairs and one left over.
  for (const std::size_t odd_count : {std::size_t{1}, std::size_t{3}, 2 * left.size() - 1}) {
    SCOPED_TRACE(odd_count);
    // The extra element lies past the span but inside the vector, so an encoder that read one
    // sample too far would show up as different bytes and not as a stray memory access.
    std::vector<std::int16_t> interleaved(odd_count + 1, 0);
    for (std::size_t i = 0; 2 * i + 1 < odd_count; ++i) interleaved[2 * i] = left[i];
    interleaved[odd_count - 1] = 32767;
    interleaved[odd_count] = -32768;

    const auto odd = recorder::encode_mp3(std::span(interleaved.data(), odd_count), 16'000, 2);
    // With an odd_count of 1 this span is empty, and encoding it must still succeed.
    const auto paired = recorder::encode_mp3(std::span(interleaved.data(), odd_count - 1), 16'000, 2);
    ASSERT_TRUE(odd.ok()) << odd.error_text();
    ASSERT_TRUE(paired.ok()) << paired.error_text();
    EXPECT_EQ(*odd, *paired);

    // The two short inputs hold at most one pair, too little to measure. In the long one the
    // silent right channel may carry up to 1% of the left one's energy, which swapped channels
    // would far exceed.
    if (odd_count > 3) {
      const Decoded decoded = decode(*odd);
      ASSERT_EQ(decoded.channels, 2);
      EXPECT_LT(channel_energy(decoded, 1), 0.01 * channel_energy(decoded, 0));
    }
  }
}

// A dictation's last word must survive: 1.8 s of silence then a 200 ms tone up to the very end.
TEST(EncodeMp3, KeepsTheToneAtTheVeryEnd) {
  constexpr double kToneSeconds = 0.2;
  constexpr double kAmplitude = 16'000.0;
  for (const std::uint32_t rate_hz : {16'000U, 48'000U}) {
    SCOPED_TRACE(rate_hz);
    std::vector<std::int16_t> input(2 * rate_hz, 0);
    // At 16 kHz that is 32,000 - 3,200, so the tone begins at sample 28,800.
    const std::size_t tone_start = input.size() - static_cast<std::size_t>(kToneSeconds * rate_hz);
    for (std::size_t i = tone_start; i < input.size(); ++i) {
      input[i] = static_cast<std::int16_t>(
          kAmplitude * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i - tone_start) / rate_hz));
    }

    const auto mp3 = recorder::encode_mp3(input, rate_hz, 1);
    ASSERT_TRUE(mp3.ok()) << mp3.error_text();
    const Decoded decoded = decode(*mp3);
    ASSERT_EQ(decoded.channels, 2);
    EXPECT_GE(decoded.seconds(), 2.0);

    // The final 250 ms of the output (the tone plus the encoder's padding) hold the tone's energy.
    const auto window_frames = static_cast<std::size_t>(0.25 * static_cast<double>(decoded.rate_hz));
    ASSERT_GT(decoded.frames(), window_frames);
    // A sine's mean square is half its amplitude squared, here 128,000,000, times the number of
    // frames in 0.2 s at the decoded rate.
    const double tone_energy = kAmplitude * kAmplitude / 2 * kToneSeconds * static_cast<double>(decoded.rate_hz);
    EXPECT_GT(channel_energy(decoded, 0, decoded.frames() - window_frames) / tone_energy, 0.8);

    // And the tone lasts its whole length, ending just before the output does.
    std::size_t first_loud = decoded.frames();
    std::size_t last_loud = 0;
    for (std::size_t f = 0; f < decoded.frames(); ++f) {
      // A quarter of the amplitude, 4,000, is passed within a small part of the 1 kHz tone's first
      // cycle, so the first and last loud frames mark its ends closely.
      if (std::abs(decoded.at(f, 0)) > kAmplitude / 4) {
        first_loud = std::min(first_loud, f);
        last_loud = f;
      }
    }
    ASSERT_LT(first_loud, last_loud);
    const auto ms = [&](std::size_t frames) {
      return 1000.0 * static_cast<double>(frames) / static_cast<double>(decoded.rate_hz);
    };
    EXPECT_GT(ms(last_loud - first_loud), 190.0);
    EXPECT_LT(ms(decoded.frames() - last_loud), 60.0);
  }
}

// The encoder beside the capture sees a recording in pieces of whatever size the audio system and
// the worker's timing make; the stream must be the one a single encode of the whole gives.
TEST(Mp3Encoder, GivesTheSameBytesHoweverTheSamplesAreCut) {
  struct Cut {
    const char* name;
    std::vector<std::size_t> sizes;  // repeated until the recording is used up
  };
  const Cut cuts[] = {
      {"one sample at a time for a while", {1, 1, 1, 7, 1}},
      {"audio buffers of 10 ms at 48 kHz", {480}},
      {"odd sizes that split left/right pairs", {333, 1021, 4801}},
      {"a block and a bit", {65'537}},
  };
  struct Format {
    std::uint32_t rate_hz;
    std::uint16_t channels;
  };
  for (const Format format : {Format{16'000, 1}, Format{44'100, 2}, Format{48'000, 1}, Format{48'000, 2}}) {
    // 2.5 s of speech-like input; with two channels, the right one carries a second voice.
    std::vector<std::int16_t> samples = speech_like(format.rate_hz, 2.5 * format.channels, 11);
    samples.push_back(1234);  // with two channels an unpaired last sample, never encoded
    const auto reference = wexlor::testing::one_call_mp3(samples, static_cast<int>(format.rate_hz), format.channels);
    // Makes sure the streams compared below are of real length, since two nearly empty ones could
    // match by chance.
    ASSERT_GT(reference.size(), 10'000u);

    for (const Cut& cut : cuts) {
      SCOPED_TRACE(std::to_string(format.rate_hz) + " Hz, " + std::to_string(format.channels) + " ch, " + cut.name);
      auto encoder = recorder::Mp3Encoder::create(format.rate_hz, format.channels);
      ASSERT_TRUE(encoder.ok()) << encoder.error_text();
      // The caller offers again what the encoder did not take, followed by the next piece.
      std::size_t taken = 0;
      std::size_t offered_to = 0;
      for (std::size_t i = 0; offered_to < samples.size(); ++i) {
        // Counts the samples offered so far, limited to the recording's length. The loop ends once
        // everything has been offered, so a cut needs at least one size above zero.
        offered_to = std::min(samples.size(), offered_to + cut.sizes[i % cut.sizes.size()]);
        // The span starts at the first sample not yet taken. If 332 of the first 333 were taken,
        // the next span would run from 332 to 333 + 1021 = 1354.
        auto took = encoder->encode(std::span(samples).subspan(taken, offered_to - taken));
        ASSERT_TRUE(took.ok()) << took.error_text();
        taken += *took;
      }
      // Two channels leave just the unpaired last sample behind, and mono leaves nothing.
      EXPECT_EQ(samples.size() - taken, format.channels == 2 ? 1u : 0u);
      auto mp3 = encoder->finish(samples.size(), framework::Clock::now());
      ASSERT_TRUE(mp3.ok()) << mp3.error_text();
      // A plain true/false check with the sizes as message, because EXPECT_EQ would print the
      // bytes of both streams.
      EXPECT_TRUE(*mp3 == reference) << mp3->size() << " bytes against " << reference.size();
    }
    // The one-call path is held to the same reference, so it and the piecewise encoder cannot
    // drift apart.
    auto whole = recorder::encode_mp3(samples, format.rate_hz, format.channels);
    ASSERT_TRUE(whole.ok()) << whole.error_text();
    EXPECT_TRUE(*whole == reference);
  }
}

}  // namespace mp3_test
