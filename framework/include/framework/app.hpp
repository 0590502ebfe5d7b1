#pragma once
// The application's builder: it registers services in order, installs the setup step and the
// handlers, and builds the App (framework/app_face.hpp) from a configuration context, with the
// framework's own page services (framework/page_services.hpp) in its command registry beside the
// rows it was given.

#include <memory>
#include <vector>

#include "framework/app_face.hpp"
#include "framework/config.hpp"
#include "framework/result.hpp"

namespace framework {

class AppBuilder {
 public:
  explicit AppBuilder(Platform& platform) : platform_(platform) {}

  AppBuilder& service(ServiceRegistration registration);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(AppWindowEventHandler handler);
  // Rows for the App's command registry (a row the permissions grant but that is not dispatched,
  // command::granted_only, is left out); the build fails on a name registered twice.
  AppBuilder& commands(const std::vector<command::Command>& rows);

  const std::vector<ServiceRegistration>& registered() const { return services_; }

  // Builds the App and initialises the services in registration order.
  Result<std::shared_ptr<App>> build(AppContext context);

 private:
  Platform& platform_;
  std::vector<ServiceRegistration> services_;
  SetupHook setup_;
  AppWindowEventHandler window_event_handler_;
  std::vector<std::shared_ptr<const command::Command>> commands_;
};

}  // namespace framework
