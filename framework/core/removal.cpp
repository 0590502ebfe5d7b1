/*
 * Removes a folder tree or a single file without following links into what they name. open_entry()
 * opens the parent folder and looks the entry up by name relative to that descriptor, once as
 * itself and once with links followed. The removers choose by the followed type what they accept,
 * then unlink the entry itself, so a link goes and its target stays. empty_folder() walks down the
 * same way, each level working relative to the descriptor of the folder above.
 */
#include "framework/removal.hpp"
#include "framework/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace framework {

namespace {

// A descriptor closed when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Leaves -1 in the source, so just one of the two objects closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Empties the folder `name` inside `parent`, never following a link. Records the first failure
// and goes on with the rest.
void empty_folder(int parent, const char* name, std::optional<int>& first_error) {
  // Keeps the root cause: if a file deep down fails with EACCES, its folders then fail with
  // ENOTEMPTY, and EACCES is what the caller gets.
  auto fail = [&](int error) {
    if (!first_error) first_error = error;
  };
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  // fdopendir() takes over the descriptor it is given and closedir() closes it. The duplicate goes
  // there, while `folder` keeps its own for the calls relative to it.
  const int list_fd = ::dup(fd);
  Fd folder(fd);
  if (list_fd < 0) return fail(errno);
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    ::close(list_fd);
    return fail(errno);
  }
  for (;;) {
    // readdir() returns null both at the end and on an error, and only errno tells them apart, so
    // it is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) fail(errno);
      break;
    }
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    struct stat info {};
    if (::fstatat(folder.get(), child.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since it was listed is already gone, which is the wanted result.
      if (errno != ENOENT) fail(errno);
      continue;
    }
    // The type is that of the entry itself, so a link to a folder takes the other branch and is
    // unlinked.
    if (S_ISDIR(info.st_mode)) {
      empty_folder(folder.get(), child.c_str(), first_error);
      if (::unlinkat(folder.get(), child.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno);
    } else if (::unlinkat(folder.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
      fail(errno);
    }
  }
  ::closedir(listing);
}

struct Entry {
  Fd parent;
  std::string name;
  struct stat own {};       // the entry itself, a link not followed
  struct stat followed {};  // what it names
};

Result<Entry> open_entry(const std::filesystem::path& path) {
  // A bare name such as "notes" has no parent part and is looked up in the current folder.
  const auto parent_path = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  Entry entry{Fd(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path.filename().string()};
  if (!entry.parent.valid()) return err(errno_text(errno));
  // A path ending in a slash, such as "a/b/", has an empty file name and is refused with EINVAL.
  if (entry.name.empty() || entry.name == "." || entry.name == "..") return err(errno_text(EINVAL));
  if (::fstatat(entry.parent.get(), entry.name.c_str(), &entry.own, AT_SYMLINK_NOFOLLOW) != 0) {
    return err(errno_text(errno));
  }
  // Fails for a link whose target is missing, so both removers return an error for it and leave it
  // in place.
  if (::fstatat(entry.parent.get(), entry.name.c_str(), &entry.followed, 0) != 0) return err(errno_text(errno));
  return entry;
}

}  // namespace

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<void> remove_folder_tree(const std::filesystem::path& path) {
  auto entry = open_entry(path);
  if (!entry) return entry.error();
  if (!S_ISDIR(entry->followed.st_mode)) return err(errno_text(ENOTDIR));
  if (S_ISLNK(entry->own.st_mode)) {
    if (::unlinkat(entry->parent.get(), entry->name.c_str(), 0) != 0) return err(errno_text(errno));
    return ok();
  }
  std::optional<int> first_error;
  empty_folder(entry->parent.get(), entry->name.c_str(), first_error);
  if (first_error) return err(errno_text(*first_error));
  if (::unlinkat(entry->parent.get(), entry->name.c_str(), AT_REMOVEDIR) != 0) return err(errno_text(errno));
  return ok();
}

Result<void> remove_single_file(const std::filesystem::path& path) {
  auto entry = open_entry(path);
  if (!entry) return entry.error();
  if (S_ISDIR(entry->followed.st_mode)) return err(errno_text(EISDIR));
  if (::unlinkat(entry->parent.get(), entry->name.c_str(), 0) != 0) return err(errno_text(errno));
  return ok();
}

}  // namespace framework
