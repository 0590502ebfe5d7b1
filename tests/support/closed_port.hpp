#pragma once
// Ports on 127.0.0.1 for tests of refused connections and of hosts that listen late or stall.
//
// BoundPort is header-only, so that the desktop suites, which do not link this folder's library,
// use it too.
//
// Thread affinity: the test's thread (fd() may be handed to a thread that serves it).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace wexlor::testing {

// A socket bound to a port the system picks, not listening: connections to the port are refused
// until listen(), and no other program can take the port meanwhile. Closed on destruction.
class BoundPort {
 public:
  BoundPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~BoundPort() { close(); }
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;

  // False when no port could be bound (port() is 0 then).
  bool bound() const { return port_ != 0; }
  int port() const { return port_; }
  int fd() const { return fd_; }
  // "http://127.0.0.1:<port>/"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Starts accepting connections on the port; false when the system refuses.
  bool listen(int backlog) { return fd_ >= 0 && ::listen(fd_, backlog) == 0; }
  // Gives the port up; nothing when already closed.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

// A port nobody listens on: bound by the system's choice, then let go, so it stays unused unless
// another program happens to take it. Answers 1 (and fails the test) when nothing could be bound.
int closed_port();

}  // namespace wexlor::testing
