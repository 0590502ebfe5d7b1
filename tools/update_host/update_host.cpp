/*
 * Answers a GET for a single path segment with the bytes of that file in the folder. The file is
 * read again on each request, so a refilled folder needs no restart.
 */
#include "update_host.hpp"

#include <httplib.h>

#include <fstream>
#include <sstream>

namespace wexlor::tools::update_host {

namespace {

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

}  // namespace

void add_routes(httplib::Server& server, const std::filesystem::path& folder) {
  // The folder is captured by value because the handler runs long after add_routes has returned.
  server.Get(R"(/([^/]+))", [folder](const httplib::Request& request, httplib::Response& response) {
    const std::string name = request.matches[1];
    if (!plain_name(name)) {
      response.status = 404;
      return;
    }
    std::ifstream in(folder / name, std::ios::binary);
    if (!in) {
      response.status = 404;
      response.set_content("no such file: " + name, "text/plain");
      return;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // The length test keeps size() - 5 from wrapping below zero on short names.
    const bool manifest = name.size() > 5 && name.substr(name.size() - 5) == ".json";
    response.set_content(content.str(), manifest ? "application/json" : "application/gzip");
  });
}

}  // namespace wexlor::tools::update_host
