#pragma once
// An application on the sim desktop for tests of the shell: the state, the event delivery, the
// window manager and the commands. Either only the shell's shared state is registered and no
// window exists until the test opens one (no setup step), or the whole application has started
// as the program starts it (its windows made, its services and state in place).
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
  enum class Start {
    StateOnly,  // built from the context alone, with the shell's state registered
    Whole,      // start_app: the application's own start, its start-up tasks settled
  };

  explicit ShellApp(framework::sim::Options options = {}, Start start = Start::StateOnly);
  explicit ShellApp(Start start) : ShellApp(framework::sim::Options{}, start) {}

  framework::App& app() { return *app_; }
  state::AppState& state() { return *state_; }
  framework::sim::SimPlatform& sim() { return desktop_.platform(); }
  // The day log file's content ("" when missing).
  std::string log_text() const { return desktop_.log_text(); }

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
