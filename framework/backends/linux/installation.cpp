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
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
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

// What an unpacked package may take. An install of the application is one program and a few
// modules, well under 200 MB in a few dozen files; these bounds leave it room to grow while a
// package that unpacks to far more than it weighs cannot fill the disk that the prefix shares
// with other software, nor its inodes.
constexpr std::uint64_t kUnpackedMaxBytes = std::uint64_t{1} << 30;
constexpr std::size_t kPackageMaxMembers = 100'000;

std::string unpacked_too_large() {
  return "the package unpacks to more than " + std::to_string(kUnpackedMaxBytes) + " bytes";
}

bool is_control_char(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// A member's name as a failure text shows it: control characters as "?".
std::string printable_name(std::string_view name) {
  std::string out(name);
  std::replace_if(out.begin(), out.end(), is_control_char, '?');
  return out;
}

// Copies the data of the current entry to the disk writer; left is what the package may still write.
Result<void> copy_data(struct archive* in, struct archive* out, std::uint64_t& left) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int status = archive().read_data_block(in, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return ok();
    if (status < ARCHIVE_WARN) return err(archive_text(in));
    if (size > left) return err(ErrorKind::InvalidArgument, unpacked_too_large());
    left -= size;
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

// What kinds of member a package of ours holds: folders, regular files and symbolic links inside
// it. Never hard links, set-user-id or set-group-id files, devices, FIFOs or sockets.
Result<void> check_member(struct archive_entry* entry, const std::string& relative) {
  if (const char* target = archive().entry_hardlink(entry); target != nullptr) {
    return err("the package member \"" + relative + "\" is a hard link to \"" + printable_name(target) +
               "\" (a package holds no hard links)");
  }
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

// The member's name relative to the package's top, when it is a member a package of ours holds.
// Names are written into line-based records, so none may hold a control character.
Result<std::string> member_name(struct archive_entry* entry) {
  const char* name = archive().entry_pathname(entry);
  if (name == nullptr || *name == '\0') return err("the package holds a member without a name");
  std::string relative = name;
  if (std::any_of(relative.begin(), relative.end(), is_control_char)) {
    return err("the package member \"" + printable_name(relative) + "\" has a control character in its name");
  }
  if (relative.front() == '/') return err("the package member \"" + relative + "\" has an absolute path");
  const auto normal = fs::path(relative).lexically_normal();
  if (!normal.empty() && *normal.begin() == "..") {
    return err("the package member \"" + relative + "\" lies outside the package");
  }
  if (auto allowed = check_member(entry, relative); !allowed) return allowed.error();
  return relative;
}

Result<ArchiveReader> open_package(const fs::path& package) {
  ArchiveReader in(archive().read_new());
  if (!in) return err("out of memory");
  archive().read_support_filter_gzip(in.get());
  archive().read_support_format_tar(in.get());
  if (archive().read_open_filename(in.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return err("cannot open the package: " + archive_text(in.get()));
  }
  return Result<ArchiveReader>(std::move(in));
}

// Reads every member's head without writing anything: the names, the kinds, how many there are
// and what their data adds up to, so that a package that would not fit is refused before it fills
// the disk.
Result<void> survey(const fs::path& package) {
  auto in = open_package(package);
  if (!in) return in.error();
  std::size_t members = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int status = archive().read_next_header(in->get(), &entry);
    if (status == ARCHIVE_EOF) return ok();
    if (status < ARCHIVE_WARN) return err("the package is damaged: " + archive_text(in->get()));
    if (++members > kPackageMaxMembers) {
      return err("the package holds more than " + std::to_string(kPackageMaxMembers) + " members");
    }
    if (auto name = member_name(entry); !name) return name.error();
    const auto size = archive().entry_size(entry);
    if (size < 0 || static_cast<std::uint64_t>(size) > kUnpackedMaxBytes - bytes) return err(unpacked_too_large());
    bytes += static_cast<std::uint64_t>(size);
  }
}

// Unpacks the archive below dir, refusing members that would land outside it or that no package
// of ours holds, and a package larger unpacked than the bounds above.
Result<void> unpack(const fs::path& package, const fs::path& dir) {
  if (const auto& library = archive_library(); !library) return err("cannot unpack: " + library.error_text());
  if (auto surveyed = survey(package); !surveyed) return surveyed;
  auto in = open_package(package);
  if (!in) return in.error();
  ArchiveWriter out(archive().write_disk_new());
  if (!out) return err("out of memory");
  archive().write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
  // The survey read the heads; the data is held to the same bound as it is written, should the
  // file have changed in between.
  std::uint64_t left = kUnpackedMaxBytes;
  std::size_t members = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int status = archive().read_next_header(in->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return err("the package is damaged: " + archive_text(in->get()));
    if (++members > kPackageMaxMembers) {
      return err("the package holds more than " + std::to_string(kPackageMaxMembers) + " members");
    }
    auto name = member_name(entry);
    if (!name) return name.error();
    const std::string& relative = *name;
    // Every name becomes absolute below dir here, so the writer's own absolute-path guard cannot
    // be used; the checks above stand in for it.
    archive().entry_set_pathname(entry, (dir / relative).c_str());
    if (archive().write_header(out.get(), entry) < ARCHIVE_WARN) {
      return err("cannot unpack \"" + relative + "\": " + archive_text(out.get()));
    }
    if (archive().entry_size(entry) > 0) {
      if (auto copied = copy_data(in->get(), out.get(), left); !copied) {
        if (copied.error().is(ErrorKind::InvalidArgument)) return copied;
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

// The record of what an update installed into a prefix, one relative path a line: the installed
// version's own files. An update replaces only files the record names (and the program's own
// paths, below), and removes only files of the record that the new version no longer has. A
// prefix that `cmake --install` filled has no record yet.
constexpr std::size_t kRecordMaxBytes = 16 * 1024 * 1024;  // 100,000 paths of up to 160 bytes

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

Result<void> write_lines(const fs::path& file, const std::vector<fs::path>& paths) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  fs::remove(file, error);
  std::ofstream out(file, std::ios::trunc);
  for (const auto& path : paths) out << path.string() << '\n';
  out.flush();
  if (!out) return err("cannot write " + file.string());
  return ok();
}

// Whether path lies below folder (both relative to the prefix).
bool lies_below(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end() && path_at != path.end();
}

bool path_present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

Result<void> sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err("cannot sync " + folder.string() + ": " + errno_text(errno));
  const bool synced = ::fsync(fd) == 0;
  const int failure = errno;
  ::close(fd);
  if (!synced) return err("cannot sync " + folder.string() + ": " + errno_text(failure));
  return ok();
}

// Flushes everything written to the file system that holds folder: the data of thousands of
// unpacked files and the renames that moved them in, in one call instead of one sync each.
Result<void> sync_file_system(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err("cannot sync " + folder.string() + ": " + errno_text(errno));
  const bool synced = ::syncfs(fd) == 0;
  const int failure = errno;
  ::close(fd);
  if (!synced) return err("cannot sync the file system of " + folder.string() + ": " + errno_text(failure));
  return ok();
}

// What one placement changes in the prefix, every path relative to it. It is the journal of the
// placement: written durably into the staging folder before the first change, so that the start
// after a kill, a crash or a power cut can tell whether the placement was complete or undo it.
struct PlacementPlan {
  std::string version;
  std::vector<fs::path> folders;  // made, parents first
  std::vector<fs::path> files;    // moved in from the unpacked package, the program last
  std::vector<fs::path> dropped;  // files of the installed version that the new one lacks
};

constexpr std::string_view kJournalHead = "placement 1";
constexpr std::size_t kJournalMaxBytes = 4 * kRecordMaxBytes;

std::string journal_text(const PlacementPlan& plan) {
  std::string text = std::string(kJournalHead) + "\nversion " + plan.version + "\n";
  for (const auto& folder : plan.folders) text += "folder " + folder.string() + "\n";
  for (const auto& file : plan.files) text += "file " + file.string() + "\n";
  for (const auto& file : plan.dropped) text += "drop " + file.string() + "\n";
  return text + "end\n";
}

std::optional<PlacementPlan> read_journal(const fs::path& file) {
  auto read = read_file(file, kJournalMaxBytes);
  if (!read || !read->has_value()) return std::nullopt;
  std::istringstream in(**read);
  PlacementPlan plan;
  std::string line;
  if (!std::getline(in, line) || line != kJournalHead) return std::nullopt;
  bool ended = false;
  while (std::getline(in, line)) {
    if (ended) return std::nullopt;
    if (line == "end") {
      ended = true;
      continue;
    }
    const auto space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string kind = line.substr(0, space);
    const std::string rest = line.substr(space + 1);
    if (kind == "version") {
      plan.version = rest;
      continue;
    }
    const fs::path path(rest);
    if (!recordable(path)) return std::nullopt;
    if (kind == "folder") {
      plan.folders.push_back(path);
    } else if (kind == "file") {
      plan.files.push_back(path);
    } else if (kind == "drop") {
      plan.dropped.push_back(path);
    } else {
      return std::nullopt;
    }
  }
  if (!ended || plan.files.empty()) return std::nullopt;
  return plan;
}

// Carries a plan out in a prefix, from a staging folder inside it that holds the unpacked package
// (package/), the originals it replaces (replaced/) and the journal.
//
// Each file of the prefix that a package file replaces is first kept in replaced/ as a second
// name of the same file (a hard link: the prefix never lacks the file meanwhile), then the
// package's file is renamed over it. The program is moved in last, after every other change has
// been flushed to disk: its rename is the moment the new version is in place. Until then the
// package still holds the program, and a placement cut short is undone from what the folders
// show (roll_back); afterwards it is complete. Only then do the kept originals go.
class Placement {
 public:
  Placement(fs::path prefix, const fs::path& staged, std::function<void(std::string_view)> before_step)
      : prefix_(std::move(prefix)),
        staged_(staged),
        tree_(staged / "package"),
        aside_(staged / "replaced"),
        copies_(staged / "copying"),
        journal_(staged / "journal"),
        before_step_(std::move(before_step)) {}

  static bool journaled(const fs::path& staged) { return path_present(staged / "journal"); }

  Result<void> carry_out(const PlacementPlan& plan) {
    step("write the journal");
    if (auto written = make_disk_files()->write_atomic(journal_, journal_text(plan)); !written) {
      return err("cannot write the journal of the update: " + written.error_text());
    }
    for (const auto& folder : plan.folders) {
      const auto target = prefix_ / folder;
      step("make the folder " + folder.string());
      if (::mkdir(target.c_str(), 0755) != 0) {
        const int failure = errno;
        std::error_code error;
        if (failure != EEXIST || !fs::is_directory(fs::status(target, error))) {
          return err("cannot create " + target.string() + ": " + errno_text(failure));
        }
      }
    }
    const auto program = plan.files.back();
    for (const auto& file : plan.files) {
      if (file != program) {
        if (auto placed = place(file); !placed) return placed;
      }
    }
    for (const auto& file : plan.dropped) {
      const auto kept = aside_ / file;
      std::error_code error;
      fs::create_directories(kept.parent_path(), error);
      step("set aside " + file.string());
      if (error || ::rename((prefix_ / file).c_str(), kept.c_str()) != 0) {
        return err("cannot move " + (prefix_ / file).string() + " aside: " + errno_text(errno));
      }
    }
    step("flush before the program");
    if (auto synced = sync_file_system(staged_); !synced) return synced;
    if (auto placed = place(program); !placed) return placed;
    // The program's new name must be on disk before its journal goes.
    if (auto synced = sync_folder((prefix_ / program).parent_path()); !synced) {
      log::write(log::Level::Warn, kInstallationLog, synced.error_text());
    }
    return ok();
  }

  // Whether the plan's placement is complete: the package no longer holds its program.
  bool complete(const PlacementPlan& plan) const { return !path_present(tree_ / plan.files.back()); }

  // Puts the prefix back as it was before carry_out(), from what the folders show, whether the
  // placement failed in this run or was cut short in an earlier one: a file the package no longer
  // holds was moved in and goes back to it, then a kept original returns to its place. Each move
  // can be cut short and made again. Call it only while the placement is not complete.
  Result<void> roll_back(const PlacementPlan& plan) {
    Result<void> result = ok();
    const auto failed = [&result](const std::string& text) {
      log::write(log::Level::Error, kInstallationLog, text);
      if (result) result = err(text);
    };
    for (auto it = plan.files.rbegin(); it != plan.files.rend(); ++it) {
      const auto target = prefix_ / *it;
      if (!path_present(tree_ / *it)) {
        step("take back " + it->string());
        // Neither here nor there: the move in failed with the package's file gone, and nothing
        // of it is in the prefix to take back.
        if (::rename(target.c_str(), (tree_ / *it).c_str()) != 0 && errno != ENOENT) {
          failed("could not take " + target.string() + " back: " + errno_text(errno));
          continue;
        }
      }
      if (path_present(aside_ / *it)) {
        step("put back " + it->string());
        if (::rename((aside_ / *it).c_str(), target.c_str()) != 0) {
          failed("could not put " + target.string() + " back: " + errno_text(errno));
        }
      }
    }
    for (auto it = plan.dropped.rbegin(); it != plan.dropped.rend(); ++it) {
      if (!path_present(aside_ / *it)) continue;
      step("put back " + it->string());
      if (::rename((aside_ / *it).c_str(), (prefix_ / *it).c_str()) != 0) {
        failed("could not put " + (prefix_ / *it).string() + " back: " + errno_text(errno));
      }
    }
    for (auto it = plan.folders.rbegin(); it != plan.folders.rend(); ++it) {
      // A folder that holds something else by now stays.
      if (path_present(prefix_ / *it)) {
        step("remove the folder " + it->string());
        ::rmdir((prefix_ / *it).c_str());
      }
    }
    if (!result) return result;
    // The prefix as it was must be on disk before the journal goes.
    step("flush the undone placement");
    return sync_file_system(staged_);
  }

  // Once the placement is complete or undone: the journal goes, then the staging folder.
  void finish() {
    step("remove the journal");
    if (::unlink(journal_.c_str()) == 0) (void)sync_folder(staged_);
    step("remove the staging folder");
    remove_tree(staged_);
  }

 private:
  void step(const std::string& what) {
    if (before_step_) before_step_(what);
  }

  Result<void> place(const fs::path& file) {
    const auto target = prefix_ / file;
    if (path_present(target)) {
      const auto kept = aside_ / file;
      std::error_code error;
      fs::create_directories(kept.parent_path(), error);
      if (error) return err("cannot create " + kept.parent_path().string() + ": " + error.message());
      step("keep " + file.string());
      if (auto keeping = keep(target, kept); !keeping) return keeping;
    }
    step("move in " + file.string());
    if (::rename((tree_ / file).c_str(), target.c_str()) != 0) {
      return err("cannot install " + target.string() + ": " + errno_text(errno));
    }
    return ok();
  }

  // Keeps the original under a second name. A file system without hard links gets a copy, made
  // whole under another name first, so that a cut-short copy is never taken for the original.
  Result<void> keep(const fs::path& target, const fs::path& kept) {
    if (::link(target.c_str(), kept.c_str()) == 0) return ok();
    const int failure = errno;
    if (failure != EPERM && failure != EXDEV && failure != EMLINK && failure != ENOTSUP && failure != ENOSYS) {
      return err("cannot keep " + target.string() + ": " + errno_text(failure));
    }
    std::error_code error;
    fs::create_directories(copies_, error);
    const auto copy = copies_ / "original";
    fs::remove(copy, error);
    if (fs::is_symlink(fs::symlink_status(target, error))) {
      fs::copy_symlink(target, copy, error);
    } else {
      fs::copy_file(target, copy, error);
      if (!error) {
        const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) error = std::error_code(errno, std::generic_category());
        if (fd >= 0) ::close(fd);
      }
    }
    if (error || ::rename(copy.c_str(), kept.c_str()) != 0) {
      return err("cannot keep " + target.string() + ": " + (error ? error.message() : errno_text(errno)));
    }
    return ok();
  }

  const fs::path prefix_;
  const fs::path staged_;
  const fs::path tree_;
  const fs::path aside_;
  const fs::path copies_;
  const fs::path journal_;
  std::function<void(std::string_view)> before_step_;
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
  explicit PrefixInstallation(LinuxInstallationOptions options)
      : program_(options.program ? *options.program : program_path_at_start()),
        before_step_(std::move(options.before_step)) {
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
    // One install at a time: two would move the same files.
    std::lock_guard lock(install_mutex_);
    Placement placement(prefix, staged, before_step_);
    PlacementPlan plan;
    auto installed = install_from(package, prefix, staged, placement, plan);
    // A placement that failed after its journal was written has changed the prefix: undone first.
    if (!installed && Placement::journaled(staged)) {
      if (auto back = placement.roll_back(plan); !back) {
        // The originals are still in the staging folder: it stays for the next start to try again.
        return err(installed.error_text() + "; the files it replaced could not all be put back yet (" +
                   back.error_text() + "), the next start tries again");
      }
    }
    placement.finish();  // the unpacked rest and the replaced files
    if (!installed) return installed;
    log::write(log::Level::Info, kInstallationLog,
               "installed version " + package.version() + " into " + prefix.string());
    return ok();
  }

  std::size_t remove_leftovers() override {
    if (program_.empty() || program_.parent_path().filename() != "bin") return 0;
    const fs::path prefix = program_.parent_path().parent_path();
    std::size_t removed = 0;
    const auto staging_folders = [](const fs::path& folder, const std::vector<std::string>& leads) {
      std::vector<fs::path> found;
      std::error_code error;
      for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
           it.increment(error)) {
        const auto name = it->path().filename().string();
        if (!it->is_directory(error) || it->is_symlink(error)) continue;
        if (std::any_of(leads.begin(), leads.end(), [&](const auto& lead) { return staging_name(name, lead); })) {
          found.push_back(it->path());
        }
      }
      return found;
    };
    for (const auto& staged : staging_folders(prefix, {staging_lead()})) {
      if (recover(prefix, staged)) ++removed;
    }
    // Earlier versions unpacked beside the prefix and set the old copy aside there.
    const auto old_lead = "." + prefix.filename().string();
    for (const auto& staged : staging_folders(prefix.parent_path(), {old_lead + ".update-", old_lead + ".old-"})) {
      remove_tree(staged);
      ++removed;
    }
    if (removed > 0) {
      log::write(log::Level::Info, kInstallationLog,
                 "removed " + std::to_string(removed) + " folder(s) of unfinished updates");
    }
    return removed;
  }

 private:
  std::string staging_lead() const { return "." + program_.filename().string() + ".update-"; }

  // Puts right what an install cut short left in its staging folder: a placement that had begun
  // is completed when its program was moved in, else undone; then the folder goes. Answers false
  // when the folder had to stay.
  bool recover(const fs::path& prefix, const fs::path& staged) {
    Placement placement(prefix, staged, before_step_);
    if (!Placement::journaled(staged)) {
      // Nothing of the prefix had been changed yet.
      placement.finish();
      return true;
    }
    const auto plan = read_journal(staged / "journal");
    if (!plan) {
      log::write(log::Level::Error, kInstallationLog,
                 "the journal of the unfinished update in " + staged.string() + " cannot be read; the folder stays");
      return false;
    }
    if (placement.complete(*plan)) {
      log::write(log::Level::Info, kInstallationLog,
                 "the update to version " + plan->version + " was cut short once its files were in place");
    } else if (auto back = placement.roll_back(*plan); !back) {
      log::write(log::Level::Error, kInstallationLog,
                 "could not undo the update to version " + plan->version + " that was cut short (" + back.error_text() +
                     "); the next start tries again");
      return false;
    } else {
      log::write(log::Level::Info, kInstallationLog,
                 "undid the update to version " + plan->version + " that was cut short: " + prefix.string() +
                     " holds the version it held before");
    }
    placement.finish();
    return true;
  }

  Result<void> install_from(const VerifiedPackage& package, const fs::path& prefix, const fs::path& staged,
                            Placement& placement, PlacementPlan& plan) {
    const fs::path tree = staged / "package";
    if (::mkdir(tree.c_str(), 0755) != 0) return err("cannot create " + tree.string() + ": " + errno_text(errno));
    if (auto unpacked = unpack(package.file(), tree); !unpacked) return unpacked;
    const fs::path program_relative = fs::path("bin") / program_.filename();
    const fs::path new_program = tree / program_relative;
    std::error_code error;
    const auto program_status = fs::symlink_status(new_program, error);
    if (!fs::exists(program_status)) return err("the package holds no program bin/" + program_.filename().string());
    if (!fs::is_regular_file(program_status) || ::access(new_program.c_str(), X_OK) != 0) {
      return err("the package's program bin/" + program_.filename().string() + " is not an executable file");
    }
    if (auto links = check_links(tree); !links) return links;
    auto content = content_of(tree);
    if (!content) return content.error();

    // The record is the installation's, not the package's: the new one names the package's files
    // and is moved in with them.
    const auto record_relative = record_path(prefix, program_).lexically_relative(prefix);
    const auto previous = read_record(prefix / record_relative);
    std::erase(content->files, record_relative);
    if (auto written = write_lines(tree / record_relative, content->files); !written) return written;
    content = content_of(tree);
    if (!content) return content.error();

    auto planned = plan_placement(prefix, *content, previous, record_relative);
    if (!planned) return planned.error();
    plan = std::move(planned).value();
    plan.version = package.version();
    return placement.carry_out(plan);
  }

  // What the placement will change, checked against the prefix before anything is changed: a
  // package replaces only files the installed version owns, so other software's files in a
  // shared prefix are never touched.
  Result<PlacementPlan> plan_placement(const fs::path& prefix, const PackageContent& content,
                                       const std::vector<fs::path>& previous, const fs::path& record_relative) const {
    const fs::path program_relative = fs::path("bin") / program_.filename();
    // The record's files, the program and the record, and whatever lies in the folders named
    // after the program (the prefix's lib/<program>/ and share/<program>/ are its own).
    std::set<fs::path> owned(previous.begin(), previous.end());
    owned.insert(program_relative);
    owned.insert(record_relative);
    const fs::path own_folders[] = {fs::path("lib") / program_.filename(), fs::path("share") / program_.filename()};
    const auto owns = [&](const fs::path& file) {
      return owned.contains(file) || std::any_of(std::begin(own_folders), std::end(own_folders),
                                                 [&](const fs::path& folder) { return lies_below(file, folder); });
    };

    PlacementPlan plan;
    std::error_code error;
    for (const auto& folder : content.folders) {
      const auto target = prefix / folder;
      if (fs::is_directory(fs::status(target, error))) continue;  // a link to a folder serves as one
      if (path_present(target))
        return err(target.string() + " is in the way of the package's folder " + folder.string());
      plan.folders.push_back(folder);
    }
    for (const auto& file : content.files) {
      if (file == program_relative) continue;
      const auto target = prefix / file;
      const auto existing = fs::symlink_status(target, error);
      if (fs::is_directory(existing)) return err(target.string() + " is a folder where the package has a file");
      if (fs::exists(existing) && !owns(file)) {
        return err("the package would replace " + target.string() + ", a file the installed version does not own");
      }
      plan.files.push_back(file);
    }
    if (fs::is_directory(fs::symlink_status(prefix / program_relative, error))) {
      return err((prefix / program_relative).string() + " is a folder where the package has a file");
    }
    plan.files.push_back(program_relative);
    const std::set<fs::path> kept(content.files.begin(), content.files.end());
    for (const auto& old : previous) {
      if (old == record_relative || kept.contains(old)) continue;
      const auto status = fs::symlink_status(prefix / old, error);
      if (fs::is_regular_file(status) || fs::is_symlink(status)) plan.dropped.push_back(old);
    }
    return plan;
  }

  const fs::path program_;
  std::function<void(std::string_view)> before_step_;
  std::mutex install_mutex_;
};

}  // namespace

const std::filesystem::path& program_path_at_start() {
  static const fs::path path = running_program();
  return path;
}

std::unique_ptr<Installation> make_linux_installation(std::optional<std::filesystem::path> program) {
  LinuxInstallationOptions options;
  options.program = std::move(program);
  return make_linux_installation(std::move(options));
}

std::unique_ptr<Installation> make_linux_installation(LinuxInstallationOptions options) {
  return std::make_unique<PrefixInstallation>(std::move(options));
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
