/*
 * Pins the exact text, level and order of the records that the logger helpers and OperationTimer
 * write. The tests make their calls while a LogCapture is alive, then compare capture.lines() with
 * lines built by LogCapture::line, so a missing, extra or swapped record fails as surely as a
 * wrong word. The capture has to exist before the calls it should see, because a record written
 * with no service installed is dropped. Helpers whose output depends on their arguments alone
 * share one table; error origins and the timer, which depend on source lines and the clock, have
 * tests of their own.
 */
#include "utils/logger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "framework/clock.hpp"
#include "framework/result.hpp"
#include "support/log_capture.hpp"
#include "utils/log.hpp"

namespace logger_test {

namespace logger = wexlor::utils::logger;
using framework::log::Level;
using wexlor::testing::LogCapture;

// The target is not stored, since all these records share one; the loop that builds the expected
// lines adds it.
struct Expected {
  Level level;
  std::string message;
};

// records holds everything the call writes, in order. One call may write several records, or the
// same call may write fewer when an optional part is empty.
struct HelperCase {
  std::string name;
  std::function<void()> call;
  std::vector<Expected> records;
};

TEST(LoggerHelpers, WriteTheirFixedLineFormats) {
  // Sizes are divided by 1024 and cut, not rounded: 2047 gives 1KB and 1023 gives 0KB. A failed
  // file operation writes two records at different levels, its own line at Info and the reason at
  // Error.
  const std::vector<HelperCase> cases = {
      {"failed",
       [] { logger::log_failed("SETTINGS_LOAD", "disk full"); },
       {{Level::Error, "❌ SETTINGS_LOAD FAILED: disk full"}}},
      {"complete",
       [] { logger::log_complete("APPLICATION_BUILD", 42); },
       {{Level::Info, "✅ APPLICATION_BUILD COMPLETE in 42ms"}}},
      {"perf without context keeps the trailing space",
       [] { logger::log_performance("APP_SETUP_COMPLETE", 7); },
       {{Level::Info, "⚡ PERF: APP_SETUP_COMPLETE took 7ms "}}},
      {"perf with context",
       [] { logger::log_performance("RECORDING_VALIDATION", 3, "validation_passed"); },
       {{Level::Info, "⚡ PERF: RECORDING_VALIDATION took 3ms validation_passed"}}},
      {"context pairs in the caller's order",
       [] {
         logger::log_with_context(Level::Info, "Window manager ready",
                                  {{"operation", "WINDOW_MANAGER_INIT"}, {"result", "success"}});
       },
       {{Level::Info, "Window manager ready | operation=WINDOW_MANAGER_INIT, result=success"}}},
      {"no pairs: the message alone",
       [] { logger::log_with_context(Level::Error, "Application build failed", {}); },
       {{Level::Error, "Application build failed"}}},
      {"trace is written at info",
       [] {
         logger::log_with_context(Level::Trace, "traced", {{"k", "v"}});
       },
       {{Level::Info, "traced | k=v"}}},
      {"every level but trace as given",
       [] {
         logger::log_with_context(Level::Warn, "w", {});
         logger::log_with_context(Level::Debug, "d", {});
         logger::log_with_context(Level::Error, "e", {{"k", "v"}});
         logger::log_with_context(Level::Info, "i", {});
       },
       {{Level::Warn, "w"}, {Level::Debug, "d"}, {Level::Error, "e | k=v"}, {Level::Info, "i"}}},
      {"file size rounds down to KB",
       [] { logger::log_file_operation("read", "/tmp/a.json", true, 2047); },
       {{Level::Info, "✅ FILE READ - /tmp/a.json (1KB)"}}},
      {"failed file operation with error line",
       [] { logger::log_file_operation("write", "/x.log", false, 1023, "Permission denied"); },
       {{Level::Info, "❌ FILE WRITE - /x.log (0KB)"}, {Level::Error, "   ❌ Error: Permission denied"}}},
      {"file operation without size",
       [] { logger::log_file_operation("Delete", "/old.log", true); },
       {{Level::Info, "✅ FILE DELETE - /old.log"}}},
      {"valid transition",
       [] { logger::log_state_transition("RECORDING", "idle", "starting", true); },
       {{Level::Info, "🔄 STATE [RECORDING]: idle → starting (✅ VALID)"}}},
      {"invalid transition with an empty map writes one record",
       [] { logger::log_state_transition("RECORDING", "idle", "stopping", false, logger::ContextPairs{}); },
       {{Level::Info, "🔄 STATE [RECORDING]: idle → stopping (\u26a0\ufe0f  INVALID)"}}},
      {"transition context keeps insertion order",
       [] {
         // "reason" comes before "device" on purpose: a container that sorts its keys would swap
         // them and fail the case. The quotes inside the device name show that values are escaped
         // in the JSON-like text.
         logger::log_state_transition("RECORDING", "recording", "stopping", true,
                                      logger::ContextPairs{{"reason", "silence"}, {"device", "Mic \"USB\""}});
       },
       {{Level::Info, "🔄 STATE [RECORDING]: recording → stopping (✅ VALID)"},
        {Level::Info, "   📋 State Context: {\"reason\": \"silence\", \"device\": \"Mic \\\"USB\\\"\"}"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case keeps one case's records out of the next. It admits every level, so
    // the Debug record is seen at all and a Trace record left unconverted would show up with the
    // wrong level.
    LogCapture capture(LogCapture::all_levels());
    c.call();
    std::vector<std::string> expected;
    for (const auto& record : c.records) {
      expected.push_back(LogCapture::line("wexlor_app_lib::utils::logger", record.level, record.message));
    }
    EXPECT_EQ(capture.lines(), expected);
  }
}

TEST(LoggerHelpers, BelowTheServiceLevelOrWithoutServiceNothingIsWritten) {
  logger::log_failed("BEFORE_INSTALL", "dropped");  // must not crash or throw
  LogCapture capture;                               // info and above
  logger::log_with_context(Level::Debug, "debug only", {{"k", "v"}});
  // The change from Trace to Info happens before the level check, so this record passes a service
  // that drops the Debug one above.
  logger::log_with_context(Level::Trace, "trace becomes info", {});
  EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                 LogCapture::line("wexlor_app_lib::utils::logger", Level::Info, "trace becomes info")});
}

// An error's record names the file and line where the error was made, the file as the source
// tree names it; an error that records no origin keeps the plain line.
TEST(LoggerHelpers, FailureRecordsOfAnErrorCarryWhereItWasMade) {
  // The origin is the line of the err() call, so the + 1 holds only while that call stands
  // directly below. Put nothing between the two lines, not even a comment; the pair for timer_at
  // has the same rule.
  const unsigned made_at = __LINE__ + 1;
  const framework::Error store_error = framework::err(framework::ErrorKind::NotFound, "no home folder");
  const std::string origin = " (at tests/unit/logger_test.cpp:" + std::to_string(made_at) + ")";
  const unsigned timer_at = __LINE__ + 1;
  const framework::Error window_error("no pill window");
  const std::string timer_origin = " (at tests/unit/logger_test.cpp:" + std::to_string(timer_at) + ")";

  LogCapture capture;
  logger::log_failed("LOG_CLEANUP", store_error);
  logger::log_failed("SETTINGS_LOAD", store_error, "Failed to load settings store: ");
  // A default Error has neither text nor origin, so the line ends right after the colon and its
  // space, with no "(at ...)" part.
  logger::log_failed("RECORDER_START", framework::Error());
  // The constructor itself writes the STARTING record, so the timer must be made after the
  // capture.
  const logger::OperationTimer timer("WINDOW_LIFECYCLE");
  timer.fail(window_error);

  const std::string target = "wexlor_app_lib::utils::logger";
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                LogCapture::line(target, Level::Error, "❌ LOG_CLEANUP FAILED: no home folder" + origin),
                LogCapture::line(target, Level::Error,
                                 "❌ SETTINGS_LOAD FAILED: Failed to load settings store: no home folder" + origin),
                LogCapture::line(target, Level::Error, "❌ RECORDER_START FAILED: "),
                LogCapture::line(target, Level::Info, "🚀 WINDOW_LIFECYCLE STARTING"),
                LogCapture::line(target, Level::Error, "❌ WINDOW_LIFECYCLE FAILED: no pill window" + timer_origin),
            }));
}

TEST(OperationTimer, StartsWithItsLineAndMeasuresWholeMillisecondsOnTheFrameworkClock) {
  // Virtual time must be on before the timer is built, so that its start and the later reading
  // come from the same clock.
  framework::Clock::use_virtual_time();
  LogCapture capture;
  const logger::OperationTimer timer("LOG_CLEANUP");
  // One microsecond short of two seconds: cutting to whole milliseconds gives 1999, while rounding
  // would give 2000.
  framework::Clock::advance(std::chrono::milliseconds(1999) + std::chrono::microseconds(999));
  EXPECT_EQ(timer.elapsed_ms(), 1999u);
  // Neither call ends the timer or silences the other: complete() followed by fail() leaves both
  // records.
  timer.complete();
  timer.fail("boom");
  // The clock setting is shared by the whole process, so it is put back before later tests run.
  framework::Clock::use_real_time();

  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                LogCapture::line("wexlor_app_lib::utils::logger", Level::Info, "🚀 LOG_CLEANUP STARTING"),
                LogCapture::line("wexlor_app_lib::utils::logger", Level::Info, "✅ LOG_CLEANUP COMPLETE in 1999ms"),
                LogCapture::line("wexlor_app_lib::utils::logger", Level::Error, "❌ LOG_CLEANUP FAILED: boom"),
            }));
}

}  // namespace logger_test
