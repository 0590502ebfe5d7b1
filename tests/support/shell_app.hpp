#pragma once
// An application on the sim desktop with the shell's shared state registered and no windows until
// the test opens them: for tests of the state, the event delivery and the window manager without
// the setup step.
//
// Thread affinity: the test's thread, which is the sim desktop's main thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/sim.hpp"
#include "state/app_state.hpp"
#include "support/sim_app.hpp"
#include "window_manager.hpp"

namespace wexlor::testing {

class ShellApp {
 public:
  explicit ShellApp(framework::sim::Options options = {});

  framework::App& app() { return *app_; }
  state::AppState& state() { return *state_; }
  framework::sim::SimPlatform& sim() { return desktop_.platform(); }

  // A hidden 120 x 50 window showing the page "<label>.html", at `at` when given.
  std::shared_ptr<framework::Window> open(const std::string& label,
                                          std::optional<framework::LogicalPosition> at = std::nullopt);
  // A manager holding `pill` when it is open, stored in the state.
  window_manager::WindowManager store_manager();
  // The events handed to the window's page so far, after running what is queued.
  std::vector<framework::sim::PageEvent> events(const std::string& label);

 private:
  SimDesktop desktop_;
  std::shared_ptr<framework::App> app_;
  std::shared_ptr<state::AppState> state_;
};

}  // namespace wexlor::testing
