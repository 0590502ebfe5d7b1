// wexlor-update-sign: development keys and signatures for update packages.
//
//   wexlor-update-sign keygen <dir> [--header <file>]
//       Makes <dir>/update.pub and <dir>/update.key (owner-only) unless they exist, and writes a
//       C++ header with the public key's configured form (Base64 of the key file).
//   wexlor-update-sign sign <secret key file> <file> [--trusted-comment <text>] [--plain]
//       Writes <file>.sig (pre-hashed unless --plain).
//   wexlor-update-sign encode <file>
//       Prints the Base64 of a file (the manifest's form of a signature).

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "signer.hpp"

namespace fs = std::filesystem;
using namespace wexlor::tools::update_sign;

namespace {

// Reads the whole file as raw bytes. An empty file counts as success and gives an empty string; if
// the file cannot be opened, out is left unchanged.
bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return !in.bad();
}

// Writes to a sibling ".tmp" file and renames it over the target, so a reader finds either the old
// content or the new, not a half-written file. The inner block matters: it closes and flushes the
// stream before the rename.
bool write_file(const fs::path& path, const std::string& content, fs::perms perms) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // Set while the file is still empty, so that the secret key is written under the requested
    // mode and not under the process's default one.
    fs::permissions(temporary, perms);
    out << content;
    if (!out) return false;
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  return !error;
}

// Returns the exit status as well, so that callers can print the help and leave in one statement.
int usage() {
  std::cerr << "usage: wexlor-update-sign keygen <dir> [--header <file>]\n"
               "       wexlor-update-sign sign <secret key file> <file> [--trusted-comment <text>] [--plain]\n"
               "       wexlor-update-sign encode <file>\n";
  return 2;
}

int keygen(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const fs::path dir = args[0];
  std::optional<fs::path> header;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The bounds test sends a trailing --header without a value to usage() instead of reading past
    // the end.
    if (args[i] == "--header" && i + 1 < args.size()) {
      header = args[++i];
    } else {
      return usage();
    }
  }
  std::error_code error;
  // A failure here is not reported on its own; it shows up when the files below cannot be written.
  fs::create_directories(dir, error);
  const fs::path pub = dir / "update.pub";
  const fs::path key = dir / "update.key";
  // The two files are only useful as a pair, so if either is missing both are made anew. That
  // replaces a surviving half, and signatures made with the earlier key no longer verify against
  // the new public key.
  if (!fs::exists(pub) || !fs::exists(key)) {
    auto keys = generate_key_pair();
    if (!write_file(key, secret_key_file(keys), fs::perms::owner_read | fs::perms::owner_write) ||
        !write_file(pub, public_key_file(keys),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)) {
      std::cerr << "wexlor-update-sign: cannot write the key pair into " << dir << "\n";
      return 1;
    }
  }
  // The public key is read back from disk, so the header comes out the same whether the pair was
  // just made or already existed.
  if (header) {
    std::string text;
    if (!read_file(pub, text)) {
      std::cerr << "wexlor-update-sign: cannot read " << pub << "\n";
      return 1;
    }
    // The Base64 covers the full text of update.pub, comment line included, so its key line ends
    // up encoded twice. The Base64 alphabet needs no escaping inside the string literal.
    std::string content =
        "#pragma once\n// Generated at build time: the public half of this build folder's development update key.\n"
        "#include <string_view>\nnamespace wexlor::config {\ninline constexpr std::string_view kDevUpdatePublicKey = "
        "\"" +
        framework::minisign::base64_encode(text) + "\";\n}  // namespace wexlor::config\n";
    std::string existing;
    // Rewritten only when it changes, so the configuration is not rebuilt for nothing.
    if (!read_file(*header, existing) || existing != content) {
      fs::create_directories(header->parent_path(), error);
      if (!write_file(
              *header, content,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)) {
        std::cerr << "wexlor-update-sign: cannot write " << *header << "\n";
        return 1;
      }
    }
  }
  return 0;
}

// Expects the secret key file first and the file to sign second; options start at index 2. The key
// is parsed before the data is read, so a bad key fails before a large package is loaded.
int sign_file(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  SignOptions options;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--plain") {
      options.prehashed = false;
    } else if (args[i] == "--trusted-comment" && i + 1 < args.size()) {
      // Advancing i consumes the value, so a comment text that looks like a flag is still taken as
      // text.
      options.trusted_comment = args[++i];
    } else {
      return usage();
    }
  }
  std::string key_text;
  std::string data;
  if (!read_file(args[0], key_text)) {
    std::cerr << "wexlor-update-sign: cannot read " << args[0] << "\n";
    return 1;
  }
  auto keys = read_secret_key_file(key_text);
  if (!keys) {
    std::cerr << "wexlor-update-sign: " << keys.error_text() << "\n";
    return 1;
  }
  if (!read_file(args[1], data)) {
    std::cerr << "wexlor-update-sign: cannot read " << args[1] << "\n";
    return 1;
  }
  // The suffix is appended, not swapped for the extension: "app.tar.gz" gives "app.tar.gz.sig".
  if (!write_file(args[1] + ".sig", sign(*keys, data, options),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)) {
    std::cerr << "wexlor-update-sign: cannot write " << args[1] << ".sig\n";
    return 1;
  }
  return 0;
}

int encode(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  std::string data;
  if (!read_file(args[0], data)) {
    std::cerr << "wexlor-update-sign: cannot read " << args[0] << "\n";
    return 1;
  }
  std::cout << framework::minisign::base64_encode(data) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  // Relies on the argc check above: with argc of 2 the range is empty, with less it would run
  // backwards.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "keygen") return keygen(args);
  if (command == "sign") return sign_file(args);
  if (command == "encode") return encode(args);
  return usage();
}
