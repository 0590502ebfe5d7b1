#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "framework/linux_installation.hpp"
#include "framework/logging.hpp"

namespace framework {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "framework::installation";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct ArchiveReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveReadDeleter>;
using ArchiveWriter = std::unique_ptr<struct archive, ArchiveWriteDeleter>;

std::string archive_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// Copies the data of the current entry to the disk writer.
Result<void> copy_data(struct archive* in, struct archive* out) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int status = archive_read_data_block(in, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return ok();
    if (status < ARCHIVE_WARN) return err(archive_text(in));
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) return err(archive_text(out));
  }
}

// Unpacks the archive below dir, refusing members that would land outside it.
Result<void> unpack(const fs::path& package, const fs::path& dir) {
  ArchiveReader in(archive_read_new());
  ArchiveWriter out(archive_write_disk_new());
  if (!in || !out) return err("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return err("cannot open the package: " + archive_text(in.get()));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int status = archive_read_next_header(in.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return err("the package is damaged: " + archive_text(in.get()));
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || *name == '\0') return err("the package holds a member without a name");
    std::string relative = name;
    if (relative.front() == '/') return err("the package member \"" + relative + "\" has an absolute path");
    // Every name becomes absolute below dir here, so the writer's own absolute-path guard cannot
    // be used; the check above stands in for it.
    archive_entry_set_pathname(entry, (dir / relative).c_str());
    if (const char* target = archive_entry_symlink(entry); target != nullptr && *target == '/') {
      return err("the package member \"" + relative + "\" links outside the package");
    }
    // Hard links name another member: keep them inside the folder as well.
    if (const char* target = archive_entry_hardlink(entry); target != nullptr) {
      if (*target == '/') return err("the package member \"" + relative + "\" links outside the package");
      archive_entry_set_hardlink(entry, (dir / target).c_str());
    }
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return err("cannot unpack \"" + relative + "\": " + archive_text(out.get()));
    }
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(in.get(), out.get()); !copied) {
        return err("cannot unpack \"" + relative + "\": " + copied.error_text());
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return err("cannot unpack \"" + relative + "\": " + archive_text(out.get()));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return err("cannot finish unpacking: " + archive_text(out.get()));
  return ok();
}

std::string random_suffix() {
  unsigned char raw[6];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

void remove_tree(const fs::path& dir) {
  std::error_code error;
  fs::remove_all(dir, error);
  if (error) log::write(log::Level::Warn, kTarget, "could not remove " + dir.string() + ": " + error.message());
}

// Swaps the two folders' names. One atomic exchange where the file system supports it; else two
// renames, undoing the first when the second fails.
Result<void> swap_folders(const fs::path& installed, const fs::path& staged) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return ok();
  if (errno != EINVAL && errno != ENOSYS) return err("cannot swap in the new version: " + errno_text(errno));
  const fs::path aside = installed.parent_path() / ("." + installed.filename().string() + ".old-" + random_suffix());
  if (::rename(installed.c_str(), aside.c_str()) != 0) {
    return err("cannot move the installed version aside: " + errno_text(errno));
  }
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    const int error = errno;
    if (::rename(aside.c_str(), installed.c_str()) != 0) {
      log::write(log::Level::Error, kTarget, "could not put the installed version back from " + aside.string());
    }
    return err("cannot move the new version in: " + errno_text(error));
  }
  // The old copy now lives at the staging name, as after an exchange.
  if (::rename(aside.c_str(), staged.c_str()) != 0) remove_tree(aside);
  return ok();
}

fs::path running_program() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // A program removed while running reads back with this mark; its path is still the right one.
  constexpr std::string_view kDeleted = " (deleted)";
  auto text = path.string();
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return text;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::string::size_type start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

class PrefixInstallation final : public Installation {
 public:
  explicit PrefixInstallation(fs::path program) : program_(std::move(program)) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  }

  std::string target() const override {
    struct utsname name {};
    std::string machine = ::uname(&name) == 0 ? name.machine : "x86_64";
    return "linux-" + machine;
  }

  Result<void> install(const VerifiedPackage& package) override {
    if (program_.empty()) return err("the running program's path is unknown");
    if (program_.parent_path().filename() != "bin") {
      return err("this copy was not installed (" + program_.string() +
                 " is not in a bin folder of an install prefix); updates only replace installed copies");
    }
    const fs::path prefix = program_.parent_path().parent_path();
    const fs::path staged = prefix.parent_path() / ("." + prefix.filename().string() + ".update-" + random_suffix());
    if (::mkdir(staged.c_str(), 0755) != 0) {
      return err("cannot create " + staged.string() + ": " + errno_text(errno));
    }
    if (auto unpacked = unpack(package.file(), staged); !unpacked) {
      remove_tree(staged);
      return unpacked;
    }
    const fs::path new_program = staged / "bin" / program_.filename();
    if (::access(new_program.c_str(), X_OK) != 0 || !fs::is_regular_file(new_program)) {
      remove_tree(staged);
      return err("the package holds no program bin/" + program_.filename().string());
    }
    if (auto swapped = swap_folders(prefix, staged); !swapped) {
      remove_tree(staged);
      return swapped;
    }
    remove_tree(staged);  // the old version
    log::write(log::Level::Info, kTarget, "installed version " + package.version() + " into " + prefix.string());
    return ok();
  }

 private:
  const fs::path program_;
};

}  // namespace

const std::filesystem::path& program_path_at_start() {
  static const fs::path path = running_program();
  return path;
}

std::unique_ptr<Installation> make_linux_installation(std::optional<std::filesystem::path> program) {
  return std::make_unique<PrefixInstallation>(program ? *program : program_path_at_start());
}

Result<void> relaunch_program() {
  const auto& program = program_path_at_start();
  if (program.empty()) return err("the running program's path is unknown");
  auto arguments = own_arguments();
  if (arguments.empty()) arguments.push_back(program.string());
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  log::flush();
  std::fflush(nullptr);
  // Nothing of this image may leak into the next one: locks and sockets must be free for it.
  std::error_code error;
  for (const auto& fd_entry : fs::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    try {
      fd = std::stoi(fd_entry.path().filename().string());
    } catch (...) {
      continue;
    }
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execv(program.c_str(), argv.data());
  return err("cannot start the program again: " + errno_text(errno));
}

}  // namespace framework
