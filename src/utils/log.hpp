#pragma once
// Plain records under a module target, and the targets the application writes under.
//
// Thread affinity: any thread.

#include <string_view>

#include "framework/logging.hpp"

namespace wexlor {

inline constexpr std::string_view kTargetApp = "wexlor_app_lib";
inline constexpr std::string_view kTargetLogger = "wexlor_app_lib::utils::logger";

inline void log_error(std::string_view target, std::string_view message) {
  framework::log::write(framework::log::Level::Error, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
  framework::log::write(framework::log::Level::Warn, target, message);
}
inline void log_info(std::string_view target, std::string_view message) {
  framework::log::write(framework::log::Level::Info, target, message);
}
inline void log_debug(std::string_view target, std::string_view message) {
  framework::log::write(framework::log::Level::Debug, target, message);
}

}  // namespace wexlor
