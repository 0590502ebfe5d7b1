#pragma once
// A sim desktop in a temporary home folder, with the process-wide logging and panic hook reset
// when the test ends (both outlive any one platform otherwise).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/sim.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace wexlor::testing {

// Options of a sim desktop in its threaded mode: a real worker pool, a main loop on a thread of
// its own and real time; the test's thread is an outside thread.
framework::sim::Options threaded_options();

class SimDesktop {
 public:
  explicit SimDesktop(framework::sim::Options options = {});
  ~SimDesktop();

  framework::sim::SimPlatform& platform() { return *platform_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data_dir() const;
  std::filesystem::path log_dir() const;
  // The day log file's content ("" when missing).
  std::string log_text() const;

 private:
  TempDir home_;
  std::unique_ptr<framework::sim::SimPlatform> platform_;
};

// Starts the whole application on the desktop (run's start, then the start-up tasks settled);
// answers none, with a test failure, when the start fails. On a threaded desktop the start runs on
// its main thread and this returns once the setup step has run; the start-up tasks may still run.
std::shared_ptr<framework::App> start_app(SimDesktop& desktop);

// An App built on the sim desktop from `context` alone, without the application's start: for tests
// of a module with the framework around it. `configure` gives the builder what the test needs
// (an invoke handler, services, a setup step). A failed build is a test failure and answers none.
std::shared_ptr<framework::App> build_app(framework::sim::SimPlatform& platform, framework::AppContext context = {},
                                          const std::function<void(framework::AppBuilder&)>& configure = nullptr);
// build_app, then run: the context's windows are made and the setup step runs; the sim's loop
// then runs dry and the test goes on pumping.
std::shared_ptr<framework::App> run_app(framework::sim::SimPlatform& platform, framework::AppContext context = {},
                                        const std::function<void(framework::AppBuilder&)>& configure = nullptr);
// The context the program builds for itself: the built-in configuration and the command table's
// names.
framework::AppContext product_context();

// Runs a command of the command table to its end as the dispatcher would after the access check:
// its arguments decoded from the handler's signature, then the handler on the runtime. A name the
// table does not route answers the framework's "Command <name> not found".
framework::Result<framework::JsonValue> call_command(framework::App& app, std::string_view name,
                                                     const framework::JsonValue& args = framework::JsonValue::object());

}  // namespace wexlor::testing
