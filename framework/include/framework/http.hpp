#pragma once
// The HTTP client: libcurl's multi interface on one network thread, pooled connections, TLS,
// connect and whole-request timeouts, JSON and multipart bodies, streamed response bodies, and
// requests that can be cancelled at once.
//
// Thread affinity: a client is shared between threads; every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "framework/result.hpp"

namespace framework {

struct HttpClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: the library's default
  std::optional<std::chrono::milliseconds> timeout;          // whole request, body included
  std::optional<std::size_t> max_idle_per_host;              // idle connections kept per host
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Builds a client; fails when the options cannot be applied.
  static Result<std::shared_ptr<HttpClient>> create(const HttpClientOptions& options);
  // The request interface is declared below by the client's implementation.
};

}  // namespace framework
