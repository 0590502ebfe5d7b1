#pragma once
// A misbehaving HTTP peer on raw sockets: listens on 127.0.0.1 (a port the system picks), reads
// each request's head and body, and then hands the connection to the test's script, which writes
// whatever bytes it likes (a head, endless or huge bodies, lines without a line feed, floods,
// stalls) and may cut the connection at any point. It counts what it managed to write, so a test
// can state how much of an endless answer the client took before it stopped reading.
//
// The send buffer is kept small, so the count exceeds what the client read by at most the
// kernel's buffers on loopback (kKernelSlackBytes).
//
// Thread affinity: the script runs on the peer's own thread, one connection at a time; the
// counters and controls may be used from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace wexlor::testing {

class RawPeer {
 public:
  // What the kernel may hold between the peer's writes and the client's reads on loopback: the
  // peer's small send buffer plus the client's receive buffer at its largest (net.ipv4.tcp_rmem).
  static constexpr std::size_t kKernelSlackBytes = 8 * 1024 * 1024;

  class Connection {
   public:
    // Writes all of bytes; false once the client closed the connection (or stop()).
    bool write(std::string_view bytes);
    // Writes `total` bytes made of `unit` repeated, in large pieces; false as above.
    bool write_repeated(std::string_view unit, std::size_t total);
    // A head with the status line and headers given, then the blank line.
    bool write_head(int status, std::string_view headers);
    // Waits until the client closes, the peer stops or the time passes; true when the client
    // closed.
    bool wait_for_close(std::chrono::milliseconds limit);
    const std::string& request() const { return request_; }

   private:
    friend class RawPeer;
    Connection(int fd, RawPeer& peer) : fd_(fd), peer_(peer) {}
    int fd_;
    RawPeer& peer_;
    std::string request_;
  };
  using Script = std::function<void(Connection&)>;

  explicit RawPeer(Script script);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Body bytes (everything after the head) the scripts wrote, over all connections.
  std::size_t bytes_written() const { return written_.load(); }
  std::size_t connections() const { return connections_.load(); }

 private:
  void serve();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> written_{0};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace wexlor::testing
