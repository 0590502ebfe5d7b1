#pragma once
// The pages compiled into the program: generated at build time from the page build's output.

#include <string_view>

#include "framework/asset_server.hpp"

namespace wexlor::config {

// The asset table with its digest lists; empty in builds that skip the page build.
const framework::AssetTable& page_assets();

// The page interface as a classic script exposing the global object `__WEXLOR__`; empty in builds
// that skip the page build.
std::string_view page_interface_script();

// The workspace window's two scripts as written; the navigation handler still holds the
// placeholder __WEXLOR_DOMAINS__ for the list of workspace domains.
std::string_view navigation_handler_script();
std::string_view notification_bridge_script();

}  // namespace wexlor::config
