/*
 * Answers GET requests from a map of routes that tests may change while the server runs, with 404
 * for a path not in it. A route either sends its whole body or breaks off at a given byte. The
 * signing helpers produce Base64 forms of the key and signature files, and the manifest builder
 * places such a signature beside the package's address.
 */
#include "support/update_server.hpp"

#include <httplib.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "framework/minisign.hpp"

namespace wexlor::testing {

UpdateServer::UpdateServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    Route route;
    {
      std::lock_guard lock(mutex_);
      auto it = routes_.find(request.path);
      if (it == routes_.end()) {
        response.status = 404;
        return;
      }
      // Copied under the lock, so the reply is built without it and a later change of the route
      // cannot touch this response.
      route = it->second;
    }
    response.status = route.status;
    if (route.cut_at == std::string::npos) {
      response.set_content(route.body, "application/octet-stream");
      return;
    }
    // The provider runs after this handler has returned, when route is gone; the shared pointer
    // keeps the bytes alive for it.
    auto body = std::make_shared<std::string>(route.body);
    const std::size_t cut = route.cut_at;
    response.set_content_provider(body->size(), "application/octet-stream",
                                  [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // With a body of 10 bytes and a cut at 4, the first call
                                    // writes bytes 0 to 3; the next comes with offset 4 and
                                    // returns false, although 10 bytes were announced.
                                    if (offset >= cut) return false;  // drops the connection
                                    sink.write(body->data() + offset, cut - offset);
                                    return true;
                                  });
  });
  listener_.start(*server_);
}

UpdateServer::~UpdateServer() { listener_.stop(); }

std::string UpdateServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(listener_.port()) + std::string(path);
}

void UpdateServer::serve(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier route for the same path, a cut one included; npos marks a body sent whole.
  routes_[path] = Route{std::move(body), status, std::string::npos};
}

// The value of sent must be below the body's size: the provider writes up to that position
// unchecked, and a cut at the very end drops nothing.
void UpdateServer::serve_cut(const std::string& path, std::string body, std::size_t sent) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{std::move(body), 200, sent};
}

std::string SigningKey::configured() const {
  return framework::minisign::base64_encode(tools::update_sign::public_key_file(keys));
}

std::string SigningKey::signature_of(std::string_view data, const tools::update_sign::SignOptions& options) const {
  return framework::minisign::base64_encode(tools::update_sign::sign(keys, data, options));
}

std::string SigningKey::package_signature(std::string_view data, const std::string& version, bool prehashed) const {
  tools::update_sign::SignOptions options;
  options.prehashed = prehashed;
  // The fields are separated by tabs. The signature covers the trusted comment too, so the version
  // in it cannot be changed without signing again.
  options.trusted_comment = "timestamp:1797408550\tfile:pkg.tar.gz\tversion:" + version;
  return signature_of(data, options);
}

std::string update_manifest(const std::string& version, const std::string& url, const std::string& signature,
                            const std::string& target) {
  // The ordered variant keeps the keys in the order they are added.
  nlohmann::ordered_json manifest;
  manifest["version"] = version;
  manifest["notes"] = "Fixes";
  manifest["pub_date"] = "2026-12-01T10:00:00Z";
  manifest["platforms"][target] = {{"signature", signature}, {"url", url}};
  return manifest.dump();
}

}  // namespace wexlor::testing
