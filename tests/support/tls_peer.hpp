#pragma once
// An HTTPS peer on raw sockets, for what real servers and proxies do to a TLS connection: listens
// on 127.0.0.1 (a port the system picks) with a certificate for 127.0.0.1 that it makes itself
// (the client trusts it through its CA setting, ca_file()), completes the handshake, reads each
// request's head and as much body as it announces, and hands the connection to the test's script,
// which writes whatever answer it likes. The connection then ends the way the peer was told: with
// the TLS close_notify alert before the socket closes, without it (the socket closed under the
// TLS session, as many servers do once an answer without a length is written).
//
// Thread affinity: the script runs on the peer's own thread, one connection at a time; the
// accessors may be used from any thread.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support/temp_dir.hpp"

namespace wexlor::testing {

class TlsPeer {
 public:
  enum class Ending {
    CloseNotify,    // the alert, then the socket closes
    NoCloseNotify,  // the socket closes with the TLS session still open
  };

  class Connection {
   public:
    // Writes all of bytes through the TLS session; false once that failed.
    bool write(std::string_view bytes);
    const std::string& request() const { return request_; }

   private:
    friend class TlsPeer;
    explicit Connection(void* ssl) : ssl_(ssl) {}
    void* ssl_;
    std::string request_;
  };
  using Script = std::function<void(Connection&)>;

  TlsPeer(Script script, Ending ending);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The peer's certificate as PEM: the only authority a client needs to trust it.
  std::string ca_file() const { return (dir_.path() / "peer.pem").string(); }
  // Connections whose handshake completed.
  std::size_t connections() const { return connections_.load(); }

 private:
  struct Tls;
  void serve();

  Script script_;
  Ending ending_;
  TempDir dir_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace wexlor::testing
