#pragma once
// The daily log files: start-up clean-up of old ones, and the log folder for the pages.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <vector>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace wexlor::commands::logs {

// Deletes every "hey-kuv-%Y-%m-%d.log" file of the log folder dated strictly before today's local
// date minus retention_days. Answers how many were deleted. The file the logging service has open
// is never deleted, even when its date is old (a run that went past midnight).
framework::Result<std::uint32_t> clear_old_logs(framework::App& app, std::uint32_t retention_days);

// The same on a given folder with a given "today" (a local calendar date); what tests and the
// command share.
framework::Result<std::uint32_t> clear_old_logs_in(const std::filesystem::path& folder, std::uint32_t retention_days,
                                                   std::chrono::year_month_day today,
                                                   const std::optional<std::filesystem::path>& open_file);

// Today's local calendar date.
std::chrono::year_month_day local_today();

// The log folder's path as text (invalid UTF-8 replaced by U+FFFD); neither checked nor created.
framework::Task<framework::Result<std::string>> get_log_directory(framework::App& app);

// get_log_directory, for the command table.
std::vector<framework::command::Command> commands();

// The two start-up tasks, started and not awaited by the setup step.
framework::TaskHandle log_cleanup_task(framework::App& app);
framework::TaskHandle today_log_cleanup_task(framework::App& app);

}  // namespace wexlor::commands::logs
