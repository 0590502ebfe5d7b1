/*
 * Creates and tears down the simulated desktop, and makes applications on it. start_app() goes
 * through the application's own start, while build_app() and run_app() assemble one from a given
 * context with an AppBuilder. call_command() runs a handler from the command table against such an
 * application and blocks until its result is there.
 */
#include "support/sim_app.hpp"

#include <gtest/gtest.h>
#include "framework/logging.hpp"
#include "framework/panic.hpp"

#include "commands/table.hpp"
#include "config/app_config.hpp"
#include "lib/logging_setup.hpp"
#include "lib/run.hpp"

namespace wexlor::testing {

framework::sim::Options threaded_options() {
  framework::sim::Options options;
  options.threaded = true;
  return options;
}

SimDesktop::SimDesktop(framework::sim::Options options) {
  // The root is set to this object's own home folder, replacing one given by the caller.
  options.root = home_.path();
  if (options.installed_version.empty()) options.installed_version = std::string(config::kVersion);
  // A relative "work" becomes "work" under the home folder and is created. An absolute path is
  // used as given, and an empty one is left alone.
  if (!options.cwd.empty() && options.cwd.is_relative()) {
    options.cwd = home_.path() / options.cwd;
    std::filesystem::create_directories(options.cwd);
  }
  platform_ = framework::sim::make_sim_platform(std::move(options));
}

SimDesktop::~SimDesktop() {
  // Threaded mode: no thread may still log or run a task once the logging and hook are gone.
  platform_->shutdown();
  framework::log::shutdown();
  framework::set_panic_hook(nullptr);
  platform_.reset();
}

std::filesystem::path SimDesktop::data_dir() const { return home_.path() / ".local/share/com.wexlor.desktop"; }
std::filesystem::path SimDesktop::log_dir() const { return data_dir() / "logs"; }

std::string SimDesktop::log_text() const { return read_file(log_dir() / lib::log_file_name(lib::local_date_text())); }

std::shared_ptr<framework::App> start_app(SimDesktop& desktop) {
  auto& platform = desktop.platform();
  if (platform.threaded()) {
    // In threaded mode the start is handed to the platform's main thread; otherwise the calling
    // thread runs it and settle() finishes the start-up work.
    auto app = platform.on_main([&platform] { return lib::start(platform); });
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error_text());
    // The windows and the setup step run as the loop's next job.
    platform.pump();
    return app.ok() ? *app : nullptr;
  }
  auto app = lib::start(desktop.platform());
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error_text());
  desktop.platform().settle();
  return app.ok() ? *app : nullptr;
}

std::shared_ptr<framework::App> build_app(framework::sim::SimPlatform& platform, framework::AppContext context,
                                          const std::function<void(framework::AppBuilder&)>& configure) {
  framework::AppBuilder builder(platform);
  // The hook runs before build(), so what it adds to the builder is part of the application.
  if (configure) configure(builder);
  auto built = builder.build(std::move(context));
  if (!built) {
    ADD_FAILURE() << built.error_text();
    return nullptr;
  }
  return *built;
}

std::shared_ptr<framework::App> run_app(framework::sim::SimPlatform& platform, framework::AppContext context,
                                        const std::function<void(framework::AppBuilder&)>& configure) {
  auto app = build_app(platform, std::move(context), configure);
  // A failed build was already recorded as a test failure and gives null here.
  if (app) app->run(nullptr);
  return app;
}

framework::AppContext product_context() { return config::build_context(commands::table::own_command_names()); }

framework::Result<framework::JsonValue> call_command(framework::App& app, std::string_view name,
                                                     const framework::JsonValue& args) {
  const auto* row = commands::table::find(name);
  // An unknown name and a row without a handler give the same error.
  if (row == nullptr || !row->has_handler())
    return framework::err(framework::command_not_found_text(std::string(name)));
  const framework::args::Args reader(std::string(name), args);
  auto started = row->start(app, reader);
  // An error from start() comes back before any task is run.
  if (!started) return started.error();
  // Blocking here keeps reader and args alive until the command has finished.
  return app.runtime().block_on(std::move(started).value());
}

}  // namespace wexlor::testing
