// The single-instance handover over a real Unix socket in a temporary folder: message framing,
// who becomes the owner, and that only the owner's own user is heard.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/instance_socket.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace instance_socket_test {

using namespace std::chrono_literals;
using framework::InstanceRole;
using framework::Runtime;
using framework::SecondLaunch;
namespace instance_socket = framework::instance_socket;

TEST(InstanceMessage, RoundTripsArgumentsExactly) {
  const SecondLaunch launches[] = {
      {{}, "/"},
      {{"--flag", "", "two words", std::string("nul\0inside", 10), "ünïcode"}, "/home/u/dir with space"},
      {{std::string(70000, 'x')}, ""},
  };
  for (const auto& launch : launches) {
    auto decoded = instance_socket::decode(instance_socket::encode(launch));
    ASSERT_TRUE(decoded.ok()) << decoded.error_text();
    EXPECT_EQ(*decoded, launch);
  }
}

TEST(InstanceMessage, RejectsAnythingButOneWholeMessage) {
  const std::string good = instance_socket::encode({{"a", "bc"}, "/w"});
  std::string bad_version = good;
  bad_version[7] = 2;
  std::string zero_fields = good.substr(0, 8) + std::string("\0\0\0\0", 4);
  std::string huge_count = good.substr(0, 8) + "\xff\xff\xff\xff";
  std::string long_field = good.substr(0, 12) + "\x00\x01\x00\x00" + "/w";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "not a handover message"},
      {"other magic", "XXXX" + good.substr(4), "not a handover message"},
      {"cut in the header", good.substr(0, 6), "handover message cut short"},
      {"cut in a field", good.substr(0, good.size() - 1), "handover message cut short"},
      {"trailing bytes", good + "z", "handover message has trailing bytes"},
      {"unknown version", bad_version, "unknown handover version 2"},
      {"no working directory", zero_fields, "handover message without a working directory"},
      {"count beyond the data", huge_count, "handover message cut short"},
      {"field longer than the data", long_field, "handover message cut short"},
      {"oversized", std::string(instance_socket::kMaxMessageBytes + 1, 'W'), "handover message too large"},
  };
  for (const auto& c : cases) {
    auto decoded = instance_socket::decode(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error_text(), c.error) << c.name;
  }
}

// Collects what the owner's callback receives.
class Inbox {
 public:
  framework::SecondInstanceCallback callback() {
    return [this](SecondLaunch launch) {
      std::lock_guard lock(mutex_);
      launches_.push_back(std::move(launch));
      cv_.notify_all();
    };
  }
  std::vector<SecondLaunch> wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return launches_.size() >= count; });
    return launches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SecondLaunch> launches_;
};

class InstanceSocket : public ::testing::Test {
 protected:
  wexlor::testing::TempDir dir_;
  Runtime runtime_{Runtime::Options{Runtime::Driver::Threaded, 2, 2}};
  Inbox inbox_;
};

TEST_F(InstanceSocket, ASecondLaunchHandsOverToTheOwner) {
  auto first = instance_socket::claim(dir_.path(), {{}, "/first"});
  ASSERT_TRUE(first.ok()) << first.error_text();
  ASSERT_EQ(first->role, InstanceRole::Primary);
  auto served = instance_socket::serve(runtime_, first->ownership, ::getuid(), inbox_.callback());

  // A claim of its own opens the lock file anew, so it competes like another process would.
  const SecondLaunch second{{"--open", "a b"}, "/somewhere/else"};
  auto other = instance_socket::claim(dir_.path(), second);
  ASSERT_TRUE(other.ok()) << other.error_text();
  EXPECT_EQ(other->role, InstanceRole::Secondary);
  EXPECT_EQ(other->ownership, nullptr);

  auto got = inbox_.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], second);
  served.abort();
}

TEST_F(InstanceSocket, ALaunchFromAnotherUserIsNeitherAnsweredNorDelivered) {
  auto first = instance_socket::claim(dir_.path(), {{}, "/first"});
  ASSERT_TRUE(first.ok()) << first.error_text();
  // The owner pretends to be someone else, so our own connection is a stranger's.
  auto served = instance_socket::serve(runtime_, first->ownership, ::getuid() + 1, inbox_.callback());

  auto other = instance_socket::claim(dir_.path(), {{"x"}, "/"}, 1500ms);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error_text(), "the running instance refused the launch");
  EXPECT_TRUE(inbox_.wait_for(1, 200ms).empty());
  served.abort();
}

TEST_F(InstanceSocket, GarbageOnTheSocketDoesNotStopLaterHandovers) {
  auto first = instance_socket::claim(dir_.path(), {{}, "/first"});
  ASSERT_TRUE(first.ok()) << first.error_text();
  auto served = instance_socket::serve(runtime_, first->ownership, ::getuid(), inbox_.callback());

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir_.path() / "instance.sock").string();
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::write(fd, "not a message", 13), 13);
  ::shutdown(fd, SHUT_WR);
  char answer = 0;
  EXPECT_EQ(::read(fd, &answer, 1), 0);  // closed without an acknowledgement
  ::close(fd);

  auto other = instance_socket::claim(dir_.path(), {{"after"}, "/"});
  ASSERT_TRUE(other.ok()) << other.error_text();
  EXPECT_EQ(other->role, InstanceRole::Secondary);
  auto got = inbox_.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].arguments, std::vector<std::string>{"after"});
  served.abort();
}

// Connections that stall: the owner reads a few at a time and closes the rest at once, and the
// records they cause stay few; a real launch gets through once the flood is over.
TEST_F(InstanceSocket, AFloodOfStalledConnectionsIsBoundedInDescriptorsAndRecords) {
  auto first = instance_socket::claim(dir_.path(), {{}, "/first"});
  ASSERT_TRUE(first.ok()) << first.error_text();
  wexlor::testing::LogCapture log;
  auto served = instance_socket::serve(runtime_, first->ownership, ::getuid(), inbox_.callback());

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir_.path() / "instance.sock").string();
  std::copy(path.begin(), path.end(), address.sun_path);
  constexpr int kStalled = 300;
  std::vector<int> clients;
  for (int i = 0; i < kStalled; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The listen queue may be full for a moment while the owner catches up.
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
      std::this_thread::sleep_for(5ms);
    }
    clients.push_back(fd);
  }
  // Well within the read timeout, every connection but the few being read has been closed.
  std::this_thread::sleep_for(800ms);
  int still_open = 0;
  for (const int fd : clients) {
    pollfd entry{fd, POLLIN, 0};
    char byte = 0;
    const bool closed = ::poll(&entry, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    if (!closed) ++still_open;
  }
  EXPECT_LE(still_open, 8);

  // After the read timeout the stalled ones are gone too; the records stay a handful.
  std::this_thread::sleep_for(2500ms);
  auto other = instance_socket::claim(dir_.path(), {{"after"}, "/"});
  ASSERT_TRUE(other.ok()) << other.error_text();
  ASSERT_EQ(inbox_.wait_for(1).size(), 1u);
  for (const int fd : clients) ::close(fd);
  served.abort();

  const auto lines = log.lines();
  EXPECT_LE(lines.size(), 6u);
  bool counted = false;
  for (const auto& line : lines) counted = counted || line.find("similar records left out") != std::string::npos;
  EXPECT_TRUE(counted) << "a later record tells how many were left out";
}

TEST_F(InstanceSocket, TheNextLaunchOwnsTheInstanceOnceTheOwnerIsGone) {
  {
    auto first = instance_socket::claim(dir_.path(), {{}, "/first"});
    ASSERT_TRUE(first.ok()) << first.error_text();
    ASSERT_EQ(first->role, InstanceRole::Primary);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "instance.sock"));

  // A socket file left behind by an owner that crashed: the free lock shows it is stale.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir_.path() / "instance.sock").string();
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  ASSERT_TRUE(std::filesystem::exists(path));

  auto next = instance_socket::claim(dir_.path(), {{}, "/next"});
  ASSERT_TRUE(next.ok()) << next.error_text();
  EXPECT_EQ(next->role, InstanceRole::Primary);
}

TEST_F(InstanceSocket, AnOwnerThatNeverAnswersIsAnError) {
  auto first = instance_socket::claim(dir_.path(), {{}, "/first"});
  ASSERT_TRUE(first.ok()) << first.error_text();
  // Listening, but nobody serves the socket: the kernel accepts the connection and no more.
  auto other = instance_socket::claim(dir_.path(), {{}, "/"}, 300ms);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error_text(), "the running instance did not acknowledge the launch");
}

}  // namespace instance_socket_test
