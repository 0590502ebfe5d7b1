#pragma once
// Photographs what a web window of the running application shows (the web engine's own picture
// of the visible part of the page) into a PNG file, for a person to look at.
//
// Thread affinity: the driver thread of run_app_with_driver.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "framework/app.hpp"

namespace wexlor::desktop {

// The picture's width and height; {0, 0} without that web window or when no picture came.
std::pair<int, int> photograph_page(framework::App& app, const std::string& label, const std::filesystem::path& png,
                                    std::chrono::seconds timeout = std::chrono::seconds(10));

}  // namespace wexlor::desktop
