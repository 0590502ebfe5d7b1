#pragma once
// A loopback HTTP server for updater tests, with routes set from memory: whole files, error
// statuses and a download cut off after part of its declared length. Plus signing keys.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "signer.hpp"
#include "support/loopback.hpp"

namespace httplib {
class Server;
}

namespace wexlor::testing {

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(std::string_view path) const;  // "http://127.0.0.1:<port><path>"

  void serve(const std::string& path, std::string body, int status = 200);
  // Declares Content-Length of the whole body, sends only the first `sent` bytes, then drops the
  // connection.
  void serve_cut(const std::string& path, std::string body, std::size_t sent);

 private:
  struct Route {
    std::string body;
    int status = 200;
    std::size_t cut_at = std::string::npos;
  };
  std::unique_ptr<httplib::Server> server_;
  LoopbackListener listener_;
  std::mutex mutex_;  // guards routes_
  std::map<std::string, Route> routes_;
};

// A key pair with the updater setting's form of its public key (Base64 of the key file).
struct SigningKey {
  tools::update_sign::KeyPair keys = tools::update_sign::generate_key_pair();
  std::string configured() const;
  // The manifest's form of a signature (Base64 of the signature file).
  std::string signature_of(std::string_view data, const tools::update_sign::SignOptions& options = {}) const;
  // The same for a package of this version: its trusted comment names it, as the packing script's does.
  std::string package_signature(std::string_view data, const std::string& version, bool prehashed = true) const;
};

// A manifest offering version for the target with this package and signature.
std::string update_manifest(const std::string& version, const std::string& url, const std::string& signature,
                            const std::string& target = "linux-x86_64");

}  // namespace wexlor::testing
