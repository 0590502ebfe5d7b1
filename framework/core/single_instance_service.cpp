#include "framework/single_instance_service.hpp"

#include <memory>
#include <string>

#include "framework/logging.hpp"
#include "framework/platform.hpp"
#include "framework/process.hpp"

namespace framework {

ServiceRegistration single_instance_service(AppSecondInstanceHandler handler) {
  ServiceRegistration registration;
  registration.name = "single-instance";
  registration.init = [handler = std::move(handler)](App& app) -> Result<void> {
    std::weak_ptr<App> weak = app.weak_from_this();
    auto role = app.platform().single_instance().claim([weak, handler](SecondLaunch launch) {
      auto strong = weak.lock();
      if (!strong) return;
      // Launching the application again (from a terminal or the desktop's launcher) is this
      // platform's way of asking a running application to come back, as a click on a Dock icon is
      // elsewhere: the run-event handler gets a reopen, with what is on screen at that moment.
      strong->dispatch([weak] {
        auto running = weak.lock();
        if (!running) return;
        RunEvent reopen{RunEventKind::Reopen};
        reopen.reopen_cause = "Application launched again";
        for (const auto& window : running->windows()) {
          auto visible = window->is_alive() ? window->is_visible() : Result<bool>(false);
          if (visible.ok() && *visible) reopen.has_visible_windows = true;
        }
        running->deliver_run_event(reopen);
      });
      if (handler) handler(*strong, std::move(launch.arguments), std::move(launch.working_directory));
    });
    if (!role) {
      log::write(log::Level::Warn, "framework::single_instance",
                 "running without single-instance protection: " + role.error_text());
      return ok();
    }
    if (*role == InstanceRole::Secondary) {
      // Said where the launch came from: a terminal would otherwise see a silent exit.
      const auto& name = app.context().config.product_name;
      app.platform().process().write_stdout((name.empty() ? std::string("The application") : name) +
                                            " is already running: this launch was handed over to it.\n");
      app.platform().process().exit(0);
      return err(kAnotherInstanceRunning);
    }
    return ok();
  };
  return registration;
}

}  // namespace framework
