#pragma once
// The logging service's configuration for the application: the day file in the log folder, level
// info, standard output and the file, the size test with a bounded number of set-aside files, and the filter that
// silences the chattiest libraries and the level meter.
//
// Thread affinity: any thread; keep_record is called from every thread that logs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/logging.hpp"

namespace wexlor::lib {

// Records whose target contains one of these are dropped, tested in this order.
// The speech-recognition library.
inline constexpr std::string_view kSpeechRecognitionModule = "speech_recognition";
// Our own level meter: it writes once per capture buffer.
inline constexpr std::string_view kLevelMeterModule = "audio::level_meter";
// The audio-input layer.
inline constexpr std::string_view kAudioInputModule = "audio_input";
// The resampling library.
inline constexpr std::string_view kResamplerModule = "resampler";
// The WAV-file library.
inline constexpr std::string_view kWavFileModule = "wav_file";

inline constexpr std::uint64_t kLogFileSizeLimitBytes = 10'000'000;
// Files set aside from one day file that are kept: with the day file itself a flood of records
// takes at most five times the size limit of the disk.
inline constexpr std::size_t kLogRotatedFilesKept = 4;

// The record filter given to every output.
bool keep_record(const framework::log::Metadata& record);

// "hey-kuv-<date>.log".
std::string log_file_name(std::string_view local_date);

// The local date as "%Y-%m-%d".
std::string local_date_text(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// The service configuration for this log folder and the start-up day. Pass the result to
// framework::log::install.
framework::log::Config setup_logging(const std::filesystem::path& log_folder, std::string_view local_date);

}  // namespace wexlor::lib
