#pragma once
// The labels of the application's windows: the configured ones (dashboard, onboarding), the
// workspace window `main` and the floating pill and toast made at start. Permissions, the shell
// and the pages' contract module name windows through them.
//
// Thread affinity: constants only.

#include <string_view>

namespace wexlor::config::windows {

inline constexpr char kMain[] = "main";
inline constexpr char kDashboard[] = "dashboard";
inline constexpr char kOnboarding[] = "onboarding";
inline constexpr char kPill[] = "pill";
inline constexpr char kToast[] = "toast";

// Every label, in the order of the permissions' window list.
inline constexpr std::string_view kLabels[] = {kDashboard, kMain, kOnboarding, kPill, kToast};

}  // namespace wexlor::config::windows
