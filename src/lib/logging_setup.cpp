/*
 * Builds the logging configuration as a plain value, with the day file's name made from the
 * caller's date and keep_record as the filter; no file is opened here.
 */
#include "lib/logging_setup.hpp"

#include <array>
#include <ctime>

namespace wexlor::lib {

bool keep_record(const framework::log::Metadata& record) {
  static constexpr std::array<std::string_view, 5> kSilenced = {kSpeechRecognitionModule, kLevelMeterModule,
                                                                kAudioInputModule, kResamplerModule, kWavFileModule};
  for (const auto module : kSilenced) {
    // A match anywhere in the target counts, so "app::audio::level_meter::peak" is dropped too.
    if (record.target.find(module) != std::string_view::npos) return false;
  }
  return true;
}

// The date is not checked: "2025-03-07" gives "hey-kuv-2025-03-07.log".
std::string log_file_name(std::string_view local_date) {
  std::string name = "hey-kuv-";
  name += local_date;
  name += ".log";
  return name;
}

std::string local_date_text(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm fields{};
  // Fills the caller's own struct, unlike localtime with its shared static buffer, so threads can
  // call this at once.
  localtime_r(&seconds, &fields);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d", &fields);
  // The length excludes the terminating null.
  return std::string(text, length);
}

framework::log::Config setup_logging(const std::filesystem::path& log_folder, std::string_view local_date) {
  framework::log::Config config;
  config.max_level = framework::log::Level::Info;
  config.to_stdout = true;
  config.file = framework::log::FileTarget{log_folder, log_file_name(local_date)};
  config.max_file_size = kLogFileSizeLimitBytes;
  config.rotation = framework::log::Rotation::KeepNewest;
  config.kept_rotated_files = kLogRotatedFilesKept;
  // Reads only constants, so concurrent calls need no lock.
  config.filter = keep_record;
  return config;
}

}  // namespace wexlor::lib
