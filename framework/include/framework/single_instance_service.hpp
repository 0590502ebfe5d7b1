#pragma once
// The single-instance service as the application registers it with its builder.

#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/single_instance.hpp"

namespace framework {

// Called on a runtime task for every later launch of the application by the same user.
using AppSecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> arguments, std::string working_directory)>;

// Claims the instance while the application is built. When another instance runs, this launch
// hands over to it, the process ends with status 0 (the sim records that exit) and the build
// fails with kAnotherInstanceRunning. A claim that fails for another reason is logged and the
// application runs without single-instance protection.
ServiceRegistration single_instance_service(AppSecondInstanceHandler handler);

}  // namespace framework
