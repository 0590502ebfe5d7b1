#pragma once
// Answers of the page scheme that serves the embedded pages to the web views.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace framework {

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
  std::string mime_type = "text/html";
};

// Resolves a page-scheme request (the whole URI) to a response. Any thread.
using AssetServer = std::function<AssetResponse(const std::string& uri)>;

// The scheme the embedded pages are served on ("wexlor://localhost/<path>").
inline constexpr const char* kPageScheme = "wexlor";
inline constexpr const char* kPageOrigin = "wexlor://localhost";

}  // namespace framework
