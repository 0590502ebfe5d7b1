/*
 * Accepts loopback connections one after another on a single thread, reads a request from each and
 * hands the raw socket to the script. Reads and writes first go through wait_ready(), which polls
 * in short slices so that stopping_ is noticed. Writes add to written_ as they happen, so a test
 * can read the count while the script still runs.
 */
#include "support/raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace wexlor::testing {

namespace {

// Waits for fd to be ready for `events`, in slices, so a stopping peer is noticed.
bool wait_ready(int fd, short events, const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!stopping.load() && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, 20);
    // A hang-up or socket error also counts as ready; the recv or send that follows reports it.
    if (ready > 0) return true;
  }
  return false;
}

}  // namespace

RawPeer::RawPeer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run when a constructor throws, so the socket is closed here.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 8) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The thread starts last, once the socket listens and port_ is known.
  thread_ = std::thread([this] { serve(); });
}

RawPeer::~RawPeer() {
  // The flag goes up before the shutdown wakes the thread, and the descriptor is closed only after
  // the join, so serve() never uses a number that was given to another file.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

void RawPeer::serve() {
  while (!stopping_.load()) {
    if (!wait_ready(listen_fd_, POLLIN, stopping_, std::chrono::milliseconds(100))) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Connection connection(fd, *this);
    // The head, then as much body as it announces.
    std::string& in = connection.request_;
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    char buffer[16384];
    while (!stopping_.load()) {
      // With the blank line found at 100 and a Content-Length of 20, the request is complete at
      // 124 bytes.
      if (head_end != std::string::npos && in.size() >= head_end + 4 + wanted) break;
      if (!wait_ready(fd, POLLIN, stopping_, std::chrono::milliseconds(5000))) break;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      in.append(buffer, static_cast<std::size_t>(got));
      if (static_cast<unsigned char>(in[0]) == 0x16) break;  // a TLS handshake: no HTTP head will come
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        const auto at = in.find("Content-Length: ");
        // The 16 skips the header's name, colon and space. Without the header, wanted stays 0 and
        // the head alone completes the request.
        if (at != std::string::npos && at < head_end) wanted = std::strtoull(in.c_str() + at + 16, nullptr, 10);
      }
    }
    // The script also runs after a timeout or an early close, so request() may be partial or
    // empty.
    if (!stopping_.load()) script_(connection);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

bool RawPeer::Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait_ready(fd_, POLLOUT, peer_.stopping_, std::chrono::milliseconds(60'000))) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    peer_.written_ += static_cast<std::size_t>(sent);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool RawPeer::Connection::write_repeated(std::string_view unit, std::size_t total) {
  // The unit must not be empty, or the block would never fill. For "abc" the block is 262146
  // bytes, so a total of 300000 goes out as 262146 and then 37854.
  std::string block;
  while (block.size() < 256 * 1024) block += unit;
  while (total > 0) {
    const std::size_t n = std::min(total, block.size());
    if (!write(std::string_view(block).substr(0, n))) return false;
    total -= n;
  }
  return true;
}

bool RawPeer::Connection::write_head(int status, std::string_view headers) {
  // Each header must bring its own CRLF, since the last one added here forms the blank line.
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(headers) + "\r\n";
  const std::size_t before = peer_.written_.load();
  const bool ok = write(head);
  peer_.written_ = before;  // the count is of body bytes
  return ok;
}

bool RawPeer::Connection::wait_for_close(std::chrono::milliseconds limit) {
  char byte;
  // Bytes that arrive are dropped, and each one starts the limit anew. A reset counts as closed
  // too.
  while (wait_ready(fd_, POLLIN, peer_.stopping_, limit)) {
    const ssize_t got = ::recv(fd_, &byte, 1, 0);
    if (got <= 0) return true;
  }
  return false;
}

}  // namespace wexlor::testing
