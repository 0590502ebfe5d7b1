#pragma once
// The application's windows: their labels and, beside each label, the one description each window
// is built from. The configured ones (dashboard, onboarding) are made by the framework at start,
// the floating pill and toast and the workspace window `main` by the shell's start-up, and the
// wizard again when it is asked for after it was closed. Permissions, the shell and the pages'
// contract module name windows through the labels.
//
// Thread affinity: constants, and descriptions built on any thread.

#include <string>
#include <string_view>

#include "framework/window.hpp"

namespace wexlor::config::windows {

inline constexpr char kMain[] = "main";
inline constexpr char kDashboard[] = "dashboard";
inline constexpr char kOnboarding[] = "onboarding";
inline constexpr char kPill[] = "pill";
inline constexpr char kToast[] = "toast";

// Every label, in the order of the permissions' window list.
inline constexpr std::string_view kLabels[] = {kDashboard, kMain, kOnboarding, kPill, kToast};

// Installed in `pill` and `toast`: suppresses the web view's right-click menu.
inline constexpr const char* kContextMenuBlocker = "document.addEventListener('contextmenu', e => e.preventDefault());";

// The pill window's size in logical points and its distance from the screen's lower edge.
inline constexpr double kPillWidth = 120.0;
inline constexpr double kPillHeight = 50.0;
inline constexpr double kPillBottomMargin = 20.0;

// The configured `dashboard` and `onboarding` windows: 900 x 700, centred, fixed size, hidden.
framework::WindowDescription dashboard_window();
framework::WindowDescription onboarding_window();

// The wizard window made again once the configured one is gone: 800 x 600, not resizable,
// centred, otherwise the framework's defaults.
framework::WindowDescription reopened_onboarding_window();

// The pill at this position: the start-up pill and a pill built again after a close are the same
// window. Built hidden: window managers read the panel hints when a window is first mapped, so
// the panel conversion has to come before the first show.
framework::WindowDescription pill_window(framework::LogicalPosition at);

// The toast at this position: a floating strip like the pill, hidden.
framework::WindowDescription toast_window(framework::LogicalPosition at);

// The one initialization script of `main`: the navigation handler with the workspace domains
// written in, a line feed, then the notification bridge.
std::string main_window_script();

// The workspace window on this address, 1200 x 800 (at least 800 x 600), centred, hidden, with
// main_window_script(). Its navigation filter is the shell's (lib/startup_windows.hpp), which
// checks hosts against the workspace domains.
framework::WindowDescription main_window(std::string url, framework::NavigationFilter allow_navigation);

}  // namespace wexlor::config::windows
