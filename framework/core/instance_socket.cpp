#include "framework/instance_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "framework/logging.hpp"
#include "framework/runtime_files.hpp"
#include "framework/text.hpp"

namespace framework::instance_socket {

namespace fs = std::filesystem;
using stream_protocol = asio::local::stream_protocol;

namespace {

constexpr const char* kSingleInstanceLog = "framework::single_instance";
constexpr std::string_view kMagic = "WXSI";
constexpr std::uint32_t kVersion = 1;
constexpr char kAck = 'A';
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// How long a handover's connection may take to deliver its message.
constexpr std::chrono::milliseconds kReadTimeout{2000};
// Connections read at the same time; further ones are closed at once. Real second launches come
// one at a time, so only a flood meets this bound, and it then holds this many descriptors.
constexpr int kMaxPendingHandovers = 8;
// A flood of bad connections writes one record per interval, with the count of those it left out.
constexpr std::chrono::milliseconds kWarnInterval{1000};

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

bool take_u32(std::string_view& in, std::uint32_t& value) {
  if (in.size() < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(4);
  return true;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

Result<sockaddr_un> address_of(const fs::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = socket_path.native();
  if (text.size() >= sizeof address.sun_path) {
    return err("the single-instance socket path is too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

// Waits for fd to become ready for events until deadline; false on timeout or error.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

Result<void> hand_over(int fd, const std::string& message, std::chrono::steady_clock::time_point deadline) {
  // Our own folder is private, but the peer's uid is checked all the same: a socket we did not
  // expect must not receive the arguments.
  if (auto uid = peer_uid(fd); !uid || *uid != ::getuid()) {
    return err("the single-instance socket is held by another user");
  }
  std::string_view left = message;
  while (!left.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return err("timed out sending to the running instance");
    ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // An owner that refuses a launch closes the connection at once, which can reach us while we
      // are still sending: that is the same refusal, not a transport fault.
      if (errno == EPIPE || errno == ECONNRESET) return err("the running instance refused the launch");
      return err("cannot send to the running instance: " + errno_text(errno));
    }
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(fd, SHUT_WR);
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return err("the running instance did not acknowledge the launch");
    char answer = 0;
    ssize_t got = ::recv(fd, &answer, 1, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got == 1 && answer == kAck) return ok();
    return err("the running instance refused the launch");
  }
}

}  // namespace

std::string encode(const SecondLaunch& launch) {
  std::string out(kMagic);
  put_u32(out, kVersion);
  put_u32(out, static_cast<std::uint32_t>(launch.arguments.size() + 1));
  put_u32(out, static_cast<std::uint32_t>(launch.working_directory.size()));
  out += launch.working_directory;
  for (const auto& argument : launch.arguments) {
    put_u32(out, static_cast<std::uint32_t>(argument.size()));
    out += argument;
  }
  return out;
}

Result<SecondLaunch> decode(std::string_view bytes) {
  if (bytes.size() > kMaxMessageBytes) return err("handover message too large");
  if (bytes.substr(0, kMagic.size()) != kMagic) return err("not a handover message");
  bytes.remove_prefix(kMagic.size());
  std::uint32_t version = 0;
  std::uint32_t count = 0;
  if (!take_u32(bytes, version) || !take_u32(bytes, count)) return err("handover message cut short");
  if (version != kVersion) return err("unknown handover version " + std::to_string(version));
  if (count == 0) return err("handover message without a working directory");
  // Every field needs at least its length prefix.
  if (count > bytes.size() / 4) return err("handover message cut short");
  SecondLaunch launch;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    if (!take_u32(bytes, length) || length > bytes.size()) return err("handover message cut short");
    std::string field(bytes.substr(0, length));
    bytes.remove_prefix(length);
    if (i == 0) {
      launch.working_directory = std::move(field);
    } else {
      launch.arguments.push_back(std::move(field));
    }
  }
  if (!bytes.empty()) return err("handover message has trailing bytes");
  return launch;
}

namespace {

// Which file a name leads to: device and inode, as lstat tells them.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::optional<FileIdentity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

}  // namespace

class Ownership {
 public:
  Ownership(Fd lock, fs::path lock_path, Fd listener, fs::path socket_path)
      : lock_(std::move(lock)),
        lock_path_(std::move(lock_path)),
        lock_identity_(identity_of(lock_.fd)),
        listener_(std::move(listener)),
        socket_path_(std::move(socket_path)),
        socket_identity_(identity_of(socket_path_)) {}
  ~Ownership() {
    listener_.reset();
    // Only our own socket: after the folder was taken away, the name may be a successor's.
    if (intact_socket()) ::unlink(socket_path_.c_str());
    runtime_files::forget(socket_path_);
  }
  Ownership(const Ownership&) = delete;
  Ownership& operator=(const Ownership&) = delete;

  int listener() const { return listener_.fd; }

  // Whether a second launch still finds this claim: the lock file and the socket at their names
  // are the ones this process holds. A cleaner of temporary files may have removed them.
  bool findable() const { return lock_identity_ && identity_of(lock_path_) == lock_identity_ && intact_socket(); }

 private:
  bool intact_socket() const { return socket_identity_ && identity_of(socket_path_) == socket_identity_; }

  Fd lock_;
  fs::path lock_path_;
  std::optional<FileIdentity> lock_identity_;
  Fd listener_;
  fs::path socket_path_;
  std::optional<FileIdentity> socket_identity_;
};

namespace {

Result<std::shared_ptr<Ownership>> listen_at(Fd lock, const fs::path& lock_path, const fs::path& socket_path) {
  auto address = address_of(socket_path);
  if (!address) return address.error();
  // A socket file left by a process that died without cleaning up; the lock says it is stale.
  ::unlink(socket_path.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return err("cannot create the single-instance socket: " + errno_text(errno));
  const mode_t previous = ::umask(0077);
  int bound = ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const int bind_error = errno;
  ::umask(previous);
  if (bound != 0) return err("cannot bind " + socket_path.string() + ": " + errno_text(bind_error));
  // A process that exits without dropping its ownership (the usual end) still removes the
  // socket; the lock file stays, since removing a lock that others may be opening would let two
  // processes each lock a file of their own.
  runtime_files::created(socket_path);
  if (::listen(listener.fd, 16) != 0) return err("cannot listen on " + socket_path.string() + ": " + errno_text(errno));
  return std::make_shared<Ownership>(std::move(lock), lock_path, std::move(listener), socket_path);
}

}  // namespace

Result<Claim> claim(const fs::path& folder, const SecondLaunch& ours, std::chrono::milliseconds handover_timeout) {
  const fs::path lock_path = folder / kLockName;
  const fs::path socket_path = folder / kSocketName;
  if (auto address = address_of(socket_path); !address) return address.error();

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return err("cannot open " + lock_path.string() + ": " + errno_text(errno));

  const auto deadline = std::chrono::steady_clock::now() + handover_timeout;
  const std::string message = encode(ours);
  std::string last_problem = "no answer";
  // Either we get the lock, or its holder's socket takes our launch; the holder may be just
  // starting (no socket yet) or just ending (lock about to be free), so both are retried.
  for (;;) {
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
      auto owned = listen_at(std::move(lock), lock_path, socket_path);
      if (!owned) return owned.error();
      return Claim{InstanceRole::Primary, std::move(*owned)};
    }
    if (errno != EWOULDBLOCK && errno != EINTR)
      return err("cannot lock " + lock_path.string() + ": " + errno_text(errno));

    Fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (peer.fd < 0) return err("cannot create a socket: " + errno_text(errno));
    auto address = address_of(socket_path);
    if (::connect(peer.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      auto handed = hand_over(peer.fd, message, deadline);
      if (!handed) return handed.error();
      return Claim{InstanceRole::Secondary, nullptr};
    }
    last_problem = errno_text(errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return err("another instance holds the lock but cannot be reached: " + last_problem);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// What the accept loop and its connections share. Any thread.
class Server {
 public:
  // Writes the record unless one was written less than an interval ago; the next one written
  // tells how many were left out meanwhile.
  void warn(const std::string& message) {
    const auto now = std::chrono::steady_clock::now();
    std::string line;
    {
      std::lock_guard lock(mutex_);
      if (written_once_ && now - last_written_ < kWarnInterval) {
        ++left_out_;
        return;
      }
      line = message;
      if (left_out_ > 0) line += " (" + std::to_string(left_out_) + " similar records left out)";
      written_once_ = true;
      last_written_ = now;
      left_out_ = 0;
    }
    log::write(log::Level::Warn, kSingleInstanceLog, line);
  }

  // Takes a reading slot; false when all are in use.
  bool try_begin() {
    int current = pending_.load();
    while (current < kMaxPendingHandovers) {
      if (pending_.compare_exchange_weak(current, current + 1)) return true;
    }
    return false;
  }
  void end() { pending_.fetch_sub(1); }

 private:
  std::mutex mutex_;  // guards the three members below
  bool written_once_ = false;
  std::chrono::steady_clock::time_point last_written_;
  std::uint64_t left_out_ = 0;
  std::atomic<int> pending_{0};
};

// Gives the slot back however the connection's task ends, including when it is aborted.
struct PendingSlot {
  std::shared_ptr<Server> server;
  explicit PendingSlot(std::shared_ptr<Server> owner) : server(std::move(owner)) {}
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  ~PendingSlot() { server->end(); }
};

Task<void> receive(std::shared_ptr<stream_protocol::socket> socket, std::shared_ptr<Server> server, uid_t accepted_uid,
                   SecondInstanceCallback callback) {
  PendingSlot slot{server};
  const auto uid = peer_uid(socket->native_handle());
  if (!uid || *uid != accepted_uid) {
    server->warn("ignored a launch handed over by another user (uid " + (uid ? std::to_string(*uid) : "unknown") + ")");
    co_return;
  }

  // A peer that connects and then stalls must not hold its task forever.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, kReadTimeout);
  deadline.async_wait([socket](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  });

  std::string bytes;
  char buffer[4096];
  for (;;) {
    boost::system::error_code ec;
    std::size_t got =
        co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    bytes.append(buffer, got);
    if (ec == asio::error::eof) break;
    if (ec) {
      server->warn("a launch handover broke off: " + ec.message());
      co_return;
    }
    if (bytes.size() > kMaxMessageBytes) {
      server->warn("ignored an oversized launch handover");
      co_return;
    }
  }
  deadline.cancel();

  auto launch = decode(bytes);
  if (!launch) {
    server->warn("ignored a malformed launch handover: " + launch.error_text());
    co_return;
  }
  boost::system::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(&kAck, 1), asio::redirect_error(asio::use_awaitable, ec));
  if (callback) callback(std::move(*launch));
}

Task<void> accept_loop(Runtime* runtime, std::shared_ptr<Ownership> ownership, uid_t accepted_uid,
                       SecondInstanceCallback callback) {
  auto executor = co_await asio::this_coro::executor;
  int fd = ::fcntl(ownership->listener(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    log::write(log::Level::Error, kSingleInstanceLog, "cannot serve the single-instance socket: " + errno_text(errno));
    co_return;
  }
  stream_protocol::acceptor acceptor(executor, stream_protocol(), fd);
  auto server = std::make_shared<Server>();
  for (;;) {
    boost::system::error_code ec;
    auto socket = std::make_shared<stream_protocol::socket>(executor);
    co_await acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw TaskAborted();
    if (ec) {
      server->warn("accepting a launch handover failed: " + ec.message());
      co_await runtime->sleep(std::chrono::milliseconds(100));
      continue;
    }
    if (!server->try_begin()) {
      boost::system::error_code ignored;
      socket->close(ignored);
      server->warn("dropped a launch handover: " + std::to_string(kMaxPendingHandovers) + " are already being read");
      continue;
    }
    runtime->spawn(receive(std::move(socket), server, accepted_uid, callback));
  }
}

}  // namespace

TaskHandle serve(Runtime& runtime, std::shared_ptr<Ownership> ownership, uid_t accepted_uid,
                 SecondInstanceCallback callback) {
  return runtime.spawn(accept_loop(&runtime, std::move(ownership), accepted_uid, std::move(callback)));
}

}  // namespace framework::instance_socket

namespace framework::instance_socket {

namespace {

// How often the owner looks whether a second launch can still find its claim.
constexpr std::chrono::seconds kClaimCheckInterval{2};

// Takes the instance in folder again for the process that owned it and lost its files; never
// from another process that holds it now.
Result<std::shared_ptr<Ownership>> reclaim(const fs::path& folder, bool& taken_by_another) {
  taken_by_another = false;
  const fs::path lock_path = folder / kLockName;
  const fs::path socket_path = folder / kSocketName;
  if (auto address = address_of(socket_path); !address) return address.error();
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return err("cannot open " + lock_path.string() + ": " + errno_text(errno));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    taken_by_another = errno == EWOULDBLOCK;
    return err("cannot lock " + lock_path.string() + ": " + errno_text(errno));
  }
  return listen_at(std::move(lock), lock_path, socket_path);
}

// Serves the claim and keeps it findable: the folder is claimed once at start, but a cleaner of
// temporary files may remove it (or the lock and the socket in it) while the program runs, and
// a second launch would then claim a folder of its own and run as a second application. When
// that is seen, the folder is made again and claimed anew.
Task<void> keep_claim(Runtime* runtime, std::function<Result<fs::path>()> folder_of,
                      std::shared_ptr<Ownership> ownership, uid_t accepted_uid, SecondInstanceCallback callback) {
  for (;;) {
    const std::weak_ptr<Ownership> watched = ownership;
    TaskHandle served = serve(*runtime, std::move(ownership), accepted_uid, callback);
    for (;;) {
      co_await runtime->sleep(kClaimCheckInterval);
      auto held = watched.lock();
      if (!held) co_return;  // the service ended
      if (!held->findable()) break;
    }
    log::write(log::Level::Warn, kSingleInstanceLog,
               "the single-instance lock or socket was removed while running; claiming the folder again");
    served.abort();
    (void)co_await served.join();  // its socket is closed before a new one takes the name
    // Tried again at every interval until it works; only the first failure is recorded.
    for (bool reported = false;;) {
      auto folder = folder_of();
      bool taken_by_another = false;
      auto again = folder ? reclaim(*folder, taken_by_another) : Result<std::shared_ptr<Ownership>>(folder.error());
      if (again) {
        ownership = std::move(*again);
        break;
      }
      if (!reported || taken_by_another) {
        log::write(log::Level::Error, kSingleInstanceLog,
                   "cannot claim the single-instance folder again: " + again.error_text());
        reported = true;
      }
      if (taken_by_another) co_return;
      co_await runtime->sleep(kClaimCheckInterval);
    }
  }
}

class SocketSingleInstance final : public SingleInstance {
 public:
  SocketSingleInstance(Paths& paths, std::function<Runtime&()> runtime, std::function<SecondLaunch()> this_launch)
      : paths_(paths), runtime_(std::move(runtime)), this_launch_(std::move(this_launch)) {}

  Result<InstanceRole> claim(SecondInstanceCallback on_second_launch) override {
    if (served_.valid()) return err("the single instance was already claimed");
    auto folder = paths_.runtime_dir();
    if (!folder) return folder.error();
    auto claimed = instance_socket::claim(*folder, this_launch_());
    if (!claimed) return claimed.error();
    if (claimed->role == InstanceRole::Primary) {
      Runtime& runtime = runtime_();
      Paths* paths = &paths_;
      served_ = runtime.spawn(keep_claim(
          &runtime, [paths] { return paths->runtime_dir(); }, std::move(claimed->ownership), ::getuid(),
          std::move(on_second_launch)));
    }
    return claimed->role;
  }

 private:
  Paths& paths_;
  std::function<Runtime&()> runtime_;
  std::function<SecondLaunch()> this_launch_;
  TaskHandle served_;
};

}  // namespace

std::unique_ptr<SingleInstance> make_socket_single_instance(Paths& paths, std::function<Runtime&()> runtime,
                                                            std::function<SecondLaunch()> this_launch) {
  return std::make_unique<SocketSingleInstance>(paths, std::move(runtime), std::move(this_launch));
}

}  // namespace framework::instance_socket
