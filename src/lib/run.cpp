#include "lib/run.hpp"

#include <optional>

#include "commands/table.hpp"
#include "config/app_config.hpp"
#include "config/deployment.hpp"
#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/logging.hpp"
#include "framework/panic.hpp"
#include "framework/paths.hpp"
#include "framework/single_instance_service.hpp"
#include "framework/updater_service.hpp"
#include "lib/dotenv.hpp"
#include "lib/handlers.hpp"
#include "lib/logging_setup.hpp"
#include "lib/setup.hpp"
#include "lib/shortcut_handler.hpp"
#include "utils/logger.hpp"

namespace wexlor::lib {

namespace {

constexpr std::size_t kConfigThreadStackBytes = 8 * 1024 * 1024;
// The status the process ends with when the configuration cannot be built.
constexpr int kConfigFailureStatus = 101;

framework::Result<void> install_logging(framework::App& app) {
  auto& platform = app.platform();
  auto folder = platform.paths().app_log_dir();
  if (!folder) return framework::err("Failed to resolve the log folder: " + folder.error_text());
  auto config = setup_logging(*folder, local_date_text());
  config.stdout_writer = [&process = platform.process()](std::string_view line) { process.write_stdout(line); };
  auto installed = framework::log::install(std::move(config));
  if (!installed) {
    // Standard output still works; the program runs without its file.
    platform.process().write_stderr("Failed to open the log file: " + installed.error_text() + "\n");
  }
  return {};
}

}  // namespace

framework::Result<std::shared_ptr<framework::App>> build(framework::Platform& platform, std::string_view version) {
  const auto started = framework::Clock::now();
  auto& process = platform.process();

  // Nothing can be logged yet: the outcome of the .env search shows on standard output only.
  auto env = load_dotenv(process, process.current_dir());
  if (env) {
    process.write_stdout("Loaded .env file from: " + quoted_path(*env) + "\n");
  } else {
    process.write_stdout("No .env file found or error loading it: " + env.error_text() + "\n");
  }

  framework::AppBuilder builder(platform);
  builder.service({"os-info", nullptr});
  builder.service({"log", install_logging});
  builder.service({"store", nullptr});
  builder.service({"shell", nullptr});
  builder.service({"dialog", nullptr});
  builder.service(framework::single_instance_service(
      [](framework::App& app, std::vector<std::string> arguments, std::string working_directory) {
        handle_second_instance(app, arguments, working_directory);
      }));
  builder.service({"autostart", nullptr});
  builder.service(framework::updater_service({.allow_insecure_loopback = config::kUpdateInsecureLoopback,
                                              .offer_updates = config::kUpdatesEnabled,
                                              .http = nullptr}));
  builder.service({"process", nullptr});
  builder.service({"notification", nullptr});
  builder.service({"panels", nullptr});
  builder.service({"permissions", nullptr});
  builder.service({"global-shortcut", [](framework::App& app) {
                     install_shortcut_handler(app);
                     return framework::ok();
                   }});
  builder.setup([version = std::string(version)](framework::App& app) { return setup_app(app, version); });
  builder.on_window_event(handle_window_event);
  builder.commands(commands::table::rows());

  std::optional<framework::AppContext> context;
  auto built = framework::run_on_thread_with_stack(
      kConfigThreadStackBytes, [&] { context = config::build_context(commands::table::own_command_names(), version); });
  if (!built || !context) {
    if (built || built.error().is(framework::ErrorKind::Panicked)) {
      process.write_stderr("Failed to create the built-in application configuration\n");
    } else {
      process.write_stderr("unable to create thread with 8MiB stack: " + built.error_text() + "\n");
    }
    process.exit(kConfigFailureStatus);
    return framework::err("the built-in configuration could not be created");
  }

  // A development build takes the update host's address from WEXLOR_UPDATE_ENDPOINT when it is
  // set, as it takes the workspace's from WEXLOR_URL: a test serves its own update host on a port
  // of its own. A release build keeps its built-in address whatever the environment says.
  if (config::kDevBuild) {
    if (auto endpoint = process.get_env("WEXLOR_UPDATE_ENDPOINT"); endpoint && !endpoint->empty()) {
      context->config.plugins["updater"]["endpoints"] = nlohmann::ordered_json::array({*endpoint});
      process.write_stdout("Update endpoint from WEXLOR_UPDATE_ENDPOINT: " + *endpoint + "\n");
    }
  }

  // A development build loads its pages from the development server while that is up (edits
  // show at once). The sim's windows render nothing and keep the embedded table.
  if (context->config.dev_server && platform.capabilities().renders_pages) {
    context->use_dev_server = framework::dev_server_listening(context->config.dev_server->url, 300);
  }

  auto app = builder.build(std::move(*context));
  if (!app) {
    const auto& text = app.error_text();
    utils::logger::log_failed("APPLICATION_BUILD", app.error(),
                              std::string("Critical error building ") + framework::kFrameworkName + " application: ");
    utils::logger::log_with_context(
        framework::log::Level::Error, "Application build failed",
        {{"stage", "application_build"}, {"total_startup_time_ms", std::to_string(framework::elapsed_ms(started))}});
    process.write_stderr("Wexlor failed to build: " + text + "\n");
    return app.error();
  }
  return *app;
}

framework::Result<std::shared_ptr<framework::App>> start(framework::Platform& platform, std::string_view version) {
  auto app = build(platform, version);
  if (!app) return app.error();
  (*app)->run(handle_run_event);
  return *app;
}

framework::Result<void> run(framework::Platform& platform, std::string_view version) {
  auto app = start(platform, version);
  if (!app) return app.error();
  return {};
}

}  // namespace wexlor::lib
