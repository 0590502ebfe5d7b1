#include "framework/single_instance_service.hpp"

#include <memory>

#include "framework/logging.hpp"

namespace framework {

ServiceRegistration single_instance_service(AppSecondInstanceHandler handler) {
  ServiceRegistration registration;
  registration.name = "single-instance";
  registration.init = [handler = std::move(handler)](App& app) -> Result<void> {
    std::weak_ptr<App> weak = app.weak_from_this();
    auto role = app.platform().single_instance().claim([weak, handler](SecondLaunch launch) {
      auto strong = weak.lock();
      if (strong && handler) handler(*strong, std::move(launch.arguments), std::move(launch.working_directory));
    });
    if (!role) {
      log::write(log::Level::Warn, "framework::single_instance",
                 "running without single-instance protection: " + role.error_text());
      return ok();
    }
    if (*role == InstanceRole::Secondary) {
      app.platform().process().exit(0);
      return err(kAnotherInstanceRunning);
    }
    return ok();
  };
  return registration;
}

}  // namespace framework
