#include "framework/files.hpp"
#include "framework/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>

namespace framework {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporaryRandomChars = 6;  // the XXXXXX of mkostemp

// When this process began. A temporary changed before it cannot belong to a write of ours.
// Taken while the program loads, before any write can start.
const std::time_t kProcessStartS = std::time(nullptr);
// File times may be whole seconds (or two on some file systems) and come from a clock that lags
// the precise one, so a file written just after the start can look older than the process; only
// files older by more than this margin count as stale. A younger one goes at the next start.
constexpr std::time_t kStaleMarginS = 2;

bool before_process_start(const timespec& when) { return when.tv_sec + kStaleMarginS < kProcessStartS; }

Error failure(const char* what, const fs::path& path, int code) {
  return Error(std::string("failed to ") + what + " " + path.string() + ": " + errno_text(code));
}

// Closes on scope exit; the explicit close() reports the error that matters for writes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Creates each missing folder on the way owner-only; folders that already exist keep their mode.
Result<void> make_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  fs::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int code = errno;
    if (code != EEXIST) return failure("create folder", current, code);
    struct stat info {};
    if (::stat(current.c_str(), &info) != 0) return failure("create folder", current, errno);
    if (!S_ISDIR(info.st_mode)) return failure("create folder", current, ENOTDIR);
  }
  return {};
}

Result<void> write_all(int fd, const std::string& content, const fs::path& path) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return failure("write", path, errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_file(const fs::path& path, std::size_t max_bytes) {
  // Without O_NONBLOCK a FIFO in the file's place would block the open until a writer comes.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failure("read", path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failure("read", path, errno);
  if (!S_ISREG(info.st_mode)) return Error("failed to read " + path.string() + ": not a regular file");
  const auto too_large = [&] {
    return Error("failed to read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large();
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure("read", path, errno);
    }
    if (got == 0) break;
    // The file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(got) > max_bytes) return too_large();
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(content));
}

namespace {

class DiskFiles final : public Files {
 public:
  Result<std::optional<std::string>> read(const fs::path& path, std::size_t max_bytes) override {
    return read_file(path, max_bytes);
  }

  Result<void> write_atomic(const fs::path& path, const std::string& content) override {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (auto made = make_folders(path.parent_path()); !made) return made;

    // The temporary file sits in the target's folder so the rename never crosses file systems.
    std::string pattern =
        (folder / ("." + path.filename().string() + std::string(kTemporaryInfix) + "XXXXXX")).string();
    Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) return failure("create temporary file for", path, errno);
    const fs::path temporary(pattern);
    auto discard = [&](Error error) -> Result<void> {
      ::unlink(temporary.c_str());
      return error;
    };

    // mkostemp already uses 0600, but only fchmod makes that independent of the C library.
    if (::fchmod(fd.get(), 0600) != 0) return discard(failure("set permissions of", temporary, errno));
    if (auto written = write_all(fd.get(), content, temporary); !written) return discard(written.error());
    if (::fsync(fd.get()) != 0) return discard(failure("sync", temporary, errno));
    if (fd.close() != 0) return discard(failure("close", temporary, errno));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return discard(failure("replace", path, errno));

    // Without syncing the folder the rename itself may not survive a crash.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return failure("sync folder", folder, errno);
    if (::fsync(dir.get()) != 0) return failure("sync folder", folder, errno);
    return {};
  }

  Result<void> rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int code = errno;
      return Error("failed to rename " + from.string() + " to " + to.string() + ": " + errno_text(code));
    }
    return {};
  }

  bool exists(const fs::path& path) override {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  }

  std::size_t remove_stale_temporaries(const fs::path& path) override {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code error;
    fs::directory_iterator it(folder, error);
    std::size_t removed = 0;
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      const fs::path& candidate = it->path();
      if (!is_temporary_of(path, candidate)) continue;
      struct stat info {};
      // A link or a folder of that name is not one of ours; leave it to whoever made it.
      if (::lstat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      if (!before_process_start(info.st_mtim)) continue;
      if (::unlink(candidate.c_str()) == 0) ++removed;
    }
    return removed;
  }
};

}  // namespace

bool is_temporary_of(const fs::path& path, const fs::path& candidate) {
  if (candidate.parent_path().lexically_normal() != path.parent_path().lexically_normal()) return false;
  const std::string prefix = "." + path.filename().string() + std::string(kTemporaryInfix);
  const std::string name = candidate.filename().string();
  if (name.size() != prefix.size() + kTemporaryRandomChars || !name.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) return false;
  }
  return true;
}

std::unique_ptr<Files> make_disk_files() { return std::make_unique<DiskFiles>(); }

}  // namespace framework
