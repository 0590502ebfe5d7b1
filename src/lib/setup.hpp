#pragma once
// The setup step: turns the freshly built application into a running one. Called by the
// framework once, on the main thread, after the configured windows exist and before any other
// event is handled.

#include <string>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace wexlor::lib {

framework::Result<void> setup_app(framework::App& app, const std::string& version);

}  // namespace wexlor::lib
