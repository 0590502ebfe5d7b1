/*
 * Deletes dated log files that have passed a retention limit and answers where the log folder is.
 * Both start-up tasks go through clear_old_logs, which gathers the folder, the local date and the
 * open log file, and hands them to clear_old_logs_in for the actual scan. A file's age is read
 * from the date in its name, not from its time stamps. Failures travel back as results, and the
 * tasks only log them.
 */
#include "commands/logs.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "framework/clock.hpp"
#include "framework/logging.hpp"
#include "framework/paths.hpp"
#include "framework/platform.hpp"
#include "framework/runtime.hpp"
#include "framework/text.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"

namespace wexlor::commands::logs {

namespace {

constexpr const char* kTarget = "wexlor_app_lib::commands::logs";
constexpr std::string_view kPrefix = "hey-kuv-";
constexpr std::string_view kExtension = ".log";

// "%Y-%m-%d" as a whole: four-digit year, two-digit month and day, a real date, nothing after.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
  // The length is tested first, so the fixed positions read here and below lie inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                   std::chrono::day(static_cast<unsigned>(*d))};
  // Refuses numbers that fit the pattern but name no day, such as 2024-02-30 or month 13.
  if (!date.ok()) return std::nullopt;
  return date;
}

// Replacing invalid bytes changes the text, so an unchanged result means there were none.
bool valid_utf8(std::string_view s) { return framework::lossy_utf8(s) == s; }

// Compares the files themselves rather than the path texts, so another spelling of the path or a
// link to the file matches as well. Without an open file nothing matches.
bool same_file(const std::filesystem::path& a, const std::optional<std::filesystem::path>& b) {
  if (!b) return false;
  std::error_code ec;
  return std::filesystem::equivalent(a, *b, ec);
}

}  // namespace

std::chrono::year_month_day local_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 give January 2024.
  return std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

framework::Result<std::uint32_t> clear_old_logs_in(const std::filesystem::path& folder, std::uint32_t retention_days,
                                                   std::chrono::year_month_day today,
                                                   const std::optional<std::filesystem::path>& open_file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  if (ec || !fs::exists(status)) return 0u;  // no folder yet: nothing to clean

  // Whole calendar days: with today 2024-03-31 and 30 days the cutoff is 2024-03-01, so the file
  // of 02-29 goes and that of 03-01 stays.
  const auto cutoff = std::chrono::sys_days(today) - std::chrono::days(retention_days);
  fs::directory_iterator it(folder, ec);
  if (ec) return framework::err("Failed to read log directory: " + ec.message());

  std::uint32_t deleted = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return framework::err("Failed to read directory entry: " + ec.message());
    const auto& entry = *it;
    std::error_code type_ec;
    // An entry whose type cannot be read is passed over and does not end the scan. For a link to a
    // regular file, the removal below takes the link, not its target.
    if (!entry.is_regular_file(type_ec)) continue;  // follows links
    std::string name = entry.path().filename().string();
    // An emptied name fails the length test that follows, so the entry is left alone.
    if (!valid_utf8(name)) name.clear();
    // The length test also keeps the subtraction below from wrapping around.
    if (name.size() < kPrefix.size() + kExtension.size() || !name.starts_with(kPrefix) || !name.ends_with(kExtension)) {
      continue;
    }
    // "hey-kuv-2024-03-01.log" leaves "2024-03-01"; a name with more text after the date leaves a
    // longer middle, which parse_date refuses, so that file stays.
    auto middle = std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kExtension.size());
    auto date = parse_date(middle);
    if (!date || std::chrono::sys_days(*date) >= cutoff) continue;
    if (same_file(entry.path(), open_file)) continue;
    std::error_code remove_ec;
    // remove answers false without an error code when the file is already gone, hence the ENOENT
    // text. The first failure ends the scan; files deleted before it stay deleted, but their count
    // is not returned.
    if (!fs::remove(entry.path(), remove_ec) || remove_ec) {
      return framework::err("Failed to delete log file: " +
                            (remove_ec ? remove_ec.message() : std::string(std::strerror(ENOENT))));
    }
    ++deleted;
    log_info(kTarget, "Deleted old log file: " + name);
  }
  // A failed increment turns the iterator into the end iterator and so ends the loop; this check
  // keeps a broken-off scan from being reported as a success.
  if (ec) return framework::err("Failed to read directory entry: " + ec.message());
  return deleted;
}

framework::Result<std::uint32_t> clear_old_logs(framework::App& app, std::uint32_t retention_days) {
  auto folder = app.platform().paths().app_log_dir();
  if (!folder) return framework::err("Failed to get log directory: " + folder.error_text());
  return clear_old_logs_in(*folder, retention_days, local_today(), framework::log::current_file());
}

framework::Task<framework::Result<std::string>> get_log_directory(framework::App& app) {
  auto folder = app.platform().paths().app_log_dir();
  if (!folder) co_return framework::err("Failed to get log directory: " + folder.error_text());
  co_return framework::lossy_utf8(folder->string());
}

std::vector<framework::command::Command> commands() {
  return {framework::command::make("get_log_directory", get_log_directory)};
}

framework::TaskHandle log_cleanup_task(framework::App& app) {
  // The task holds app by reference, so app must outlive it.
  return app.runtime().spawn([&app] {
    const auto started = framework::Clock::now();
    auto result = clear_old_logs(app, 30);
    if (result) {
      utils::logger::log_complete("LOG_CLEANUP", static_cast<std::uint64_t>(framework::elapsed_ms(started)));
      utils::logger::log_with_context(framework::log::Level::Debug, "Log cleanup complete",
                                      {{"files_deleted", std::to_string(*result)}});
      // A run that deletes nothing is still logged as complete, but without this message.
      if (*result > 0) {
        log_info(kTargetApp, "🧹 Cleaned up " + std::to_string(*result) + " old log files");
      }
    } else {
      utils::logger::log_failed("LOG_CLEANUP", result.error());
      utils::logger::log_with_context(framework::log::Level::Debug, "Log cleanup failed", {{"retention_days", "30"}});
      log_warn(kTargetApp, "Failed to clean up old logs: " + result.error_text());
    }
  });
}

framework::TaskHandle today_log_cleanup_task(framework::App& app) {
  return app.runtime().spawn([&app] {
    // Zero days put the cutoff at today itself: yesterday's file goes, while today's and any dated
    // later stay. The open file is spared here too, whatever its date.
    auto result = clear_old_logs(app, 0);
    if (result) {
      if (*result > 0) {
        log_info(kTargetApp, "Cleaned up " + std::to_string(*result) + " old log files (keeping only today)");
      }
    } else {
      log_warn(kTargetApp, "Failed to clean up old logs: " + result.error_text() + ". App will continue normally.");
    }
  });
}

}  // namespace wexlor::commands::logs
