#pragma once
// The application's built-in configuration: identity, the windows created at start, security
// settings, updater settings and the context handed to the framework. Nothing is read at run time.

#include <string_view>

#include "config/permissions.hpp"
#include "config/version.hpp"
#include "framework/config.hpp"

namespace wexlor::config {

inline constexpr std::string_view kProductName = "Wexlor";
inline constexpr std::string_view kIdentifier = "com.wexlor.desktop";
// kVersion (config/version.hpp) is the version of the program as built; a program entry may name
// another (the development build's copy that calls itself the next version, which the update tests
// and the run command publish).
inline constexpr std::string_view kDescription = "Voice-to-text and voice-to-action platform";
inline constexpr std::string_view kPackageName = "wexlor-app";
inline constexpr std::string_view kAuthors = "Wexlor";

// The configuration record alone.
framework::AppConfig app_config();

// The package information the framework reports (name, version, authors, description, package).
framework::PackageInfo package_info(std::string_view version = kVersion);

// The whole context: the record joined with the pages, icon, package information, scripts and
// the command-permission authority for these own commands (the command table's names). Built
// once, on the configuration thread.
framework::AppContext build_context(const CommandNames& own_commands, std::string_view version = kVersion);

// The 32 × 32 RGBA default window icon (4,096 bytes).
framework::Icon default_window_icon();

}  // namespace wexlor::config
