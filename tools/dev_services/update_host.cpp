/*
 * Answers GET requests for a single path segment with the bytes of the file of that name in a
 * configured folder. The create function reads the folder option and builds the service, and mount
 * registers one route for all names. The handler opens the file at request time, so a newly
 * published package shows up without a restart. It reaches the folder through the service object,
 * which must therefore outlive the route.
 */
#include "update_host.hpp"

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace wexlor::dev_services::update_host {

namespace {

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

class UpdateHost final : public Service {
 public:
  explicit UpdateHost(std::filesystem::path folder) : folder_(std::move(folder)) {}

  void mount(httplib::Server& server) override {
    server.Get(R"(/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string name = request.matches[1];
      if (folder_.empty()) {
        response.status = 404;
        response.set_content("nothing is published here: start the update host with --update-host-folder=DIR",
                             "text/plain");
        return;
      }
      std::ifstream in(folder_ / name, std::ios::binary);
      if (!plain_name(name) || !in) {
        response.status = 404;
        response.set_content("no such file: " + name, "text/plain");
        return;
      }
      std::ostringstream content;
      content << in.rdbuf();
      // Only the ending decides the type: latest.json goes out as application/json, any other name
      // as application/gzip.
      const bool manifest = name.ends_with(".json");
      response.set_content(content.str(), manifest ? "application/json" : "application/gzip");
    });
  }

 private:
  const std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<Service> create(const ServiceOptions& options) {
  options.check_known({"folder"});
  return std::make_unique<UpdateHost>(options.get("folder"));
}

}  // namespace wexlor::dev_services::update_host
