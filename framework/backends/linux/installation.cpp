#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "framework/files.hpp"
#include "framework/linux_installation.hpp"
#include "framework/logging.hpp"
#include "framework/runtime_files.hpp"
#include "framework/shared_library.hpp"
#include "framework/text.hpp"

namespace framework {

namespace {

// Larger than any command line the kernel takes.
constexpr std::size_t kCommandLineBytes = 16 * 1024 * 1024;

namespace fs = std::filesystem;

constexpr const char* kInstallationLog = "framework::installation";

// The unpacker is loaded when an update is installed, not with the program: most runs never
// install one, and the library brings its compression and XML libraries along.
struct ArchiveApi {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_read_open_filename) read_open_filename = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_write_disk_new) write_disk_new = nullptr;
  decltype(&::archive_write_disk_set_options) write_disk_set_options = nullptr;
  decltype(&::archive_write_header) write_header = nullptr;
  decltype(&::archive_write_data_block) write_data_block = nullptr;
  decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
  decltype(&::archive_write_close) write_close = nullptr;
  decltype(&::archive_write_free) write_free = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_mode) entry_mode = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_set_pathname) entry_set_pathname = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_set_hardlink) entry_set_hardlink = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
};

// The library the headers were built against.
constexpr const char* kArchiveLibrary = "libarchive.so.13";

Result<ArchiveApi> load_archive_library() {
  auto loaded = SharedLibrary::open(kArchiveLibrary);
  if (!loaded) return loaded.error();
  const SharedLibrary& lib = loaded.value();
  ArchiveApi api;
  Result<void> bound = ok();
  const auto bind = [&](auto& slot, const char* name) {
    if (bound) bound = lib.bind(slot, name);
  };
  bind(api.read_new, "archive_read_new");
  bind(api.read_free, "archive_read_free");
  bind(api.read_support_filter_gzip, "archive_read_support_filter_gzip");
  bind(api.read_support_format_tar, "archive_read_support_format_tar");
  bind(api.read_open_filename, "archive_read_open_filename");
  bind(api.read_next_header, "archive_read_next_header");
  bind(api.read_data_block, "archive_read_data_block");
  bind(api.write_disk_new, "archive_write_disk_new");
  bind(api.write_disk_set_options, "archive_write_disk_set_options");
  bind(api.write_header, "archive_write_header");
  bind(api.write_data_block, "archive_write_data_block");
  bind(api.write_finish_entry, "archive_write_finish_entry");
  bind(api.write_close, "archive_write_close");
  bind(api.write_free, "archive_write_free");
  bind(api.error_string, "archive_error_string");
  bind(api.entry_mode, "archive_entry_mode");
  bind(api.entry_filetype, "archive_entry_filetype");
  bind(api.entry_symlink, "archive_entry_symlink");
  bind(api.entry_pathname, "archive_entry_pathname");
  bind(api.entry_set_pathname, "archive_entry_set_pathname");
  bind(api.entry_hardlink, "archive_entry_hardlink");
  bind(api.entry_set_hardlink, "archive_entry_set_hardlink");
  bind(api.entry_size, "archive_entry_size");
  if (!bound) return bound.error();
  return api;
}

// Loaded once, by the first unpacking; a failure stays (the library will not appear meanwhile).
const Result<ArchiveApi>& archive_library() {
  static const Result<ArchiveApi> library = load_archive_library();
  return library;
}

// The loaded library's calls: only once archive_library() has succeeded.
const ArchiveApi& archive() { return archive_library().value(); }

struct ArchiveReadDeleter {
  void operator()(struct archive* a) const { archive().read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(struct archive* a) const { archive().write_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveReadDeleter>;
using ArchiveWriter = std::unique_ptr<struct archive, ArchiveWriteDeleter>;

std::string archive_text(struct archive* a) {
  const char* text = archive().error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// Copies the data of the current entry to the disk writer.
Result<void> copy_data(struct archive* in, struct archive* out) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int status = archive().read_data_block(in, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return ok();
    if (status < ARCHIVE_WARN) return err(archive_text(in));
    if (archive().write_data_block(out, block, size, offset) < ARCHIVE_WARN) return err(archive_text(out));
  }
}

// Whether a link at member (relative to the package's top) with this target stays inside the
// package when read from where it sits. Only the text is judged here; after unpacking, every link
// is resolved for real as well (check_links).
bool stays_inside(const fs::path& member, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const auto resolved = (member.parent_path() / fs::path(target)).lexically_normal();
  return !resolved.empty() && *resolved.begin() != "..";
}

// What kinds of member a package of ours holds: folders, regular files and links inside it. Never
// set-user-id or set-group-id files, devices, FIFOs or sockets.
Result<void> check_member(struct archive_entry* entry, const std::string& relative) {
  const auto mode = archive().entry_mode(entry);
  if ((mode & (S_ISUID | S_ISGID)) != 0) {
    return err("the package member \"" + relative + "\" is set-user-id or set-group-id");
  }
  switch (archive().entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return ok();
    case AE_IFLNK: {
      const char* target = archive().entry_symlink(entry);
      if (target == nullptr || !stays_inside(fs::path(relative), target)) {
        return err("the package member \"" + relative + "\" links outside the package");
      }
      return ok();
    }
    default:
      return err("the package member \"" + relative + "\" is not a file, folder or link (a device, FIFO or socket)");
  }
}

// Unpacks the archive below dir, refusing members that would land outside it or that no package
// of ours holds.
Result<void> unpack(const fs::path& package, const fs::path& dir) {
  if (const auto& library = archive_library(); !library) return err("cannot unpack: " + library.error_text());
  ArchiveReader in(archive().read_new());
  ArchiveWriter out(archive().write_disk_new());
  if (!in || !out) return err("out of memory");
  archive().read_support_filter_gzip(in.get());
  archive().read_support_format_tar(in.get());
  archive().write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive().read_open_filename(in.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return err("cannot open the package: " + archive_text(in.get()));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int status = archive().read_next_header(in.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return err("the package is damaged: " + archive_text(in.get()));
    const char* name = archive().entry_pathname(entry);
    if (name == nullptr || *name == '\0') return err("the package holds a member without a name");
    std::string relative = name;
    if (relative.front() == '/') return err("the package member \"" + relative + "\" has an absolute path");
    const auto normal = fs::path(relative).lexically_normal();
    if (!normal.empty() && *normal.begin() == "..") {
      return err("the package member \"" + relative + "\" lies outside the package");
    }
    if (auto allowed = check_member(entry, relative); !allowed) return allowed;
    // Every name becomes absolute below dir here, so the writer's own absolute-path guard cannot
    // be used; the check above stands in for it.
    archive().entry_set_pathname(entry, (dir / relative).c_str());
    // Hard links name another member: keep them inside the folder as well.
    if (const char* target = archive().entry_hardlink(entry); target != nullptr) {
      const auto linked = fs::path(target).lexically_normal();
      if (*target == '/' || linked.empty() || *linked.begin() == "..") {
        return err("the package member \"" + relative + "\" links outside the package");
      }
      archive().entry_set_hardlink(entry, (dir / target).c_str());
    }
    if (archive().write_header(out.get(), entry) < ARCHIVE_WARN) {
      return err("cannot unpack \"" + relative + "\": " + archive_text(out.get()));
    }
    if (archive().entry_size(entry) > 0) {
      if (auto copied = copy_data(in.get(), out.get()); !copied) {
        return err("cannot unpack \"" + relative + "\": " + copied.error_text());
      }
    }
    if (archive().write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return err("cannot unpack \"" + relative + "\": " + archive_text(out.get()));
    }
  }
  if (archive().write_close(out.get()) != ARCHIVE_OK) return err("cannot finish unpacking: " + archive_text(out.get()));
  return ok();
}

// Every link of the unpacked tree, resolved through the links it passes (one may point at
// another), must end inside the tree.
Result<void> check_links(const fs::path& tree) {
  std::error_code error;
  const auto root = fs::canonical(tree, error);
  if (error) return err("cannot read the unpacked package: " + error.message());
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_symlink(error)) continue;
    const auto resolved = fs::weakly_canonical(it->path(), error);
    if (error) return err("cannot resolve the package member " + it->path().lexically_relative(root).string());
    const auto inside = resolved.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") {
      return err("the package member \"" + it->path().lexically_relative(root).string() +
                 "\" links outside the package");
    }
  }
  if (error) return err("cannot read the unpacked package: " + error.message());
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
  if (error)
    log::write(log::Level::Warn, kInstallationLog, "could not remove " + dir.string() + ": " + error.message());
}

// The paths (relative to the tree) of what the unpacked package holds: its folders, parents
// first, and everything else.
struct PackageContent {
  std::vector<fs::path> folders;
  std::vector<fs::path> files;  // regular files and links
};

Result<PackageContent> content_of(const fs::path& tree) {
  PackageContent content;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(tree, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const auto relative = it->path().lexically_relative(tree);
    if (it->is_directory(error) && !it->is_symlink(error)) {
      content.folders.push_back(relative);
    } else {
      content.files.push_back(relative);
    }
  }
  if (error) return err("cannot read the unpacked package: " + error.message());
  return content;
}

// The record of what an update installed into a prefix, one relative path a line, so that the
// next update removes only files of ours that the new version no longer has. A prefix that
// `cmake --install` filled has no record yet: that update replaces the package's files and
// removes nothing.
constexpr std::size_t kRecordMaxBytes = 1024 * 1024;

fs::path record_path(const fs::path& prefix, const fs::path& program) {
  return prefix / "share" / program.filename() / "installed-files";
}

// A path the record may name: relative, below the prefix, not the record itself.
bool recordable(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const auto& part : relative) {
    if (part == ".." || part == "." || part.empty()) return false;
  }
  return true;
}

std::vector<fs::path> read_record(const fs::path& file) {
  std::vector<fs::path> paths;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error)) || fs::file_size(file, error) > kRecordMaxBytes) {
    return paths;
  }
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (fs::path relative(line); recordable(relative)) paths.push_back(relative);
  }
  return paths;
}

Result<void> write_record(const fs::path& file, const fs::path& scratch, const std::vector<fs::path>& paths) {
  {
    std::ofstream out(scratch, std::ios::trunc);
    for (const auto& path : paths) out << path.string() << '\n';
    out.flush();
    if (!out) return err("cannot write " + scratch.string());
  }
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error || ::rename(scratch.c_str(), file.c_str()) != 0) return err("cannot write " + file.string());
  return ok();
}

// Moves the unpacked files into the prefix one by one. Each file of the prefix that a package
// file replaces is moved aside into the staging folder first, so that a failure at any point can
// put every file back as it was. Nothing else in the prefix is touched.
class Placement {
 public:
  Placement(fs::path prefix, fs::path tree, fs::path aside)
      : prefix_(std::move(prefix)), tree_(std::move(tree)), aside_(std::move(aside)) {}

  Result<void> place(const PackageContent& content) {
    for (const auto& folder : content.folders) {
      const auto target = prefix_ / folder;
      std::error_code error;
      const auto status = fs::status(target, error);  // a link to a folder serves as one
      if (fs::is_directory(status)) continue;
      if (fs::exists(fs::symlink_status(target, error))) {
        return err(target.string() + " is in the way of the package's folder " + folder.string());
      }
      if (::mkdir(target.c_str(), 0755) != 0) return err("cannot create " + target.string() + ": " + errno_text(errno));
      made_folders_.push_back(target);
    }
    for (const auto& file : content.files) {
      const auto target = prefix_ / file;
      std::error_code error;
      const auto existing = fs::symlink_status(target, error);
      if (fs::is_directory(existing)) {
        return err(target.string() + " is a folder where the package has a file");
      }
      std::optional<fs::path> kept;
      if (fs::exists(existing)) {
        kept = aside_ / file;
        fs::create_directories(kept->parent_path(), error);
        if (error || ::rename(target.c_str(), kept->c_str()) != 0) {
          return err("cannot move " + target.string() + " aside: " + errno_text(errno));
        }
      }
      if (::rename((tree_ / file).c_str(), target.c_str()) != 0) {
        const int failure = errno;
        if (kept && ::rename(kept->c_str(), target.c_str()) != 0) {
          log::write(log::Level::Error, kInstallationLog,
                     "could not put " + target.string() + " back from " + kept->string());
        }
        return err("cannot install " + target.string() + ": " + errno_text(failure));
      }
      placed_.push_back({file, kept});
    }
    return ok();
  }

  // Puts the prefix back as it was before place().
  void undo() {
    for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
      const auto target = prefix_ / it->file;
      bool back = ::rename(target.c_str(), (tree_ / it->file).c_str()) == 0;
      if (it->kept) back = ::rename(it->kept->c_str(), target.c_str()) == 0 && back;
      if (!back) log::write(log::Level::Error, kInstallationLog, "could not put " + target.string() + " back");
    }
    placed_.clear();
    for (auto it = made_folders_.rbegin(); it != made_folders_.rend(); ++it) ::rmdir(it->c_str());
    made_folders_.clear();
  }

 private:
  struct Placed {
    fs::path file;
    std::optional<fs::path> kept;
  };
  const fs::path prefix_;
  const fs::path tree_;
  const fs::path aside_;
  std::vector<fs::path> made_folders_;
  std::vector<Placed> placed_;
};

// Whether the name is "<lead><12 hex digits>", as this installation names its staging folders.
bool staging_name(const std::string& name, const std::string& lead) {
  if (!name.starts_with(lead) || name.size() != lead.size() + 12) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(lead.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
  auto read = read_file("/proc/self/cmdline", kCommandLineBytes);
  const std::string all = read.ok() ? read->value_or("") : "";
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
    // Inside the prefix: every rename below stays on one file system.
    const fs::path staged = prefix / (staging_lead() + random_suffix());
    if (::mkdir(staged.c_str(), 0700) != 0) {
      return err("cannot create " + staged.string() + ": " + errno_text(errno));
    }
    auto installed = install_from(package, prefix, staged);
    remove_tree(staged);  // the unpacked rest and the replaced files
    if (!installed) return installed;
    log::write(log::Level::Info, kInstallationLog,
               "installed version " + package.version() + " into " + prefix.string());
    return ok();
  }

  std::size_t remove_leftovers() override {
    if (program_.empty() || program_.parent_path().filename() != "bin") return 0;
    const fs::path prefix = program_.parent_path().parent_path();
    std::size_t removed = 0;
    auto sweep = [&removed](const fs::path& folder, const std::vector<std::string>& leads) {
      std::error_code error;
      for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
           it.increment(error)) {
        const auto name = it->path().filename().string();
        if (!it->is_directory(error) || it->is_symlink(error)) continue;
        if (std::none_of(leads.begin(), leads.end(), [&](const auto& lead) { return staging_name(name, lead); })) {
          continue;
        }
        remove_tree(it->path());
        ++removed;
      }
    };
    sweep(prefix, {staging_lead()});
    // Earlier versions unpacked beside the prefix and set the old copy aside there.
    const auto old_lead = "." + prefix.filename().string();
    sweep(prefix.parent_path(), {old_lead + ".update-", old_lead + ".old-"});
    if (removed > 0) {
      log::write(log::Level::Info, kInstallationLog,
                 "removed " + std::to_string(removed) + " folder(s) of unfinished updates");
    }
    return removed;
  }

 private:
  std::string staging_lead() const { return "." + program_.filename().string() + ".update-"; }

  Result<void> install_from(const VerifiedPackage& package, const fs::path& prefix, const fs::path& staged) {
    const fs::path tree = staged / "package";
    const fs::path aside = staged / "replaced";
    if (::mkdir(tree.c_str(), 0755) != 0) return err("cannot create " + tree.string() + ": " + errno_text(errno));
    if (auto unpacked = unpack(package.file(), tree); !unpacked) return unpacked;
    const fs::path new_program = tree / "bin" / program_.filename();
    std::error_code error;
    const auto program_status = fs::symlink_status(new_program, error);
    if (!fs::exists(program_status)) return err("the package holds no program bin/" + program_.filename().string());
    if (!fs::is_regular_file(program_status) || ::access(new_program.c_str(), X_OK) != 0) {
      return err("the package's program bin/" + program_.filename().string() + " is not an executable file");
    }
    if (auto links = check_links(tree); !links) return links;
    auto content = content_of(tree);
    if (!content) return content.error();

    const auto record = record_path(prefix, program_);
    const auto record_relative = record.lexically_relative(prefix);
    std::erase(content->files, record_relative);  // the record is the installation's, not the package's
    const auto previous = read_record(record);

    Placement placement(prefix, tree, aside);
    if (auto placed = placement.place(*content); !placed) {
      placement.undo();
      return placed;
    }
    if (auto written = write_record(record, staged / "record", content->files); !written) {
      placement.undo();
      return written;
    }
    // Files an earlier update installed that this version no longer has.
    for (const auto& old : previous) {
      if (old == record_relative ||
          std::find(content->files.begin(), content->files.end(), old) != content->files.end()) {
        continue;
      }
      const auto target = prefix / old;
      const auto status = fs::symlink_status(target, error);
      if (fs::is_regular_file(status) || fs::is_symlink(status)) fs::remove(target, error);
    }
    return ok();
  }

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

Result<void> check_relaunch() {
  const auto& program = program_path_at_start();
  if (program.empty()) return err("the running program's path is unknown");
  struct stat status {};
  if (::stat(program.c_str(), &status) != 0) {
    return err("cannot start " + program.string() + " again: " + errno_text(errno));
  }
  if (!S_ISREG(status.st_mode) || ::access(program.c_str(), X_OK) != 0) {
    return err("cannot start " + program.string() + " again: it is not an executable file");
  }
  return ok();
}

Result<void> relaunch_program() {
  if (auto startable = check_relaunch(); !startable) return startable;
  const auto& program = program_path_at_start();
  auto arguments = own_arguments();
  if (arguments.empty()) arguments.push_back(program.string());
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  log::write(log::Level::Info, kInstallationLog, "starting " + program.string() + " again");
  log::flush();
  std::fflush(nullptr);
  // The new image keeps this process id: the files named after it must be gone before it starts,
  // as they would be after an exit.
  runtime_files::remove_created();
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
  return err("cannot start " + program.string() + " again: " + errno_text(errno));
}

}  // namespace framework
