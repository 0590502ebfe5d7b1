#include "lib/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "framework/logging.hpp"
#include "utils/log.hpp"

namespace wexlor::lib {

namespace {

constexpr const char* kTarget = "wexlor_app_lib::lib::dotenv";

bool valid_key(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  }
  return true;
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Parses one value: unquoted (up to an unquoted " #" comment), 'single' (literal) or "double"
// (with \n, \t, \\ and \" escapes). Answers false when a quote is not closed.
bool parse_value(const std::string& raw, std::string& out) {
  std::string v = trim(raw);
  out.clear();
  if (v.empty()) return true;
  if (v[0] == '\'' || v[0] == '"') {
    const char quote = v[0];
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == quote) {
        std::string rest = trim(v.substr(i + 1));
        return rest.empty() || rest[0] == '#';
      }
      if (quote == '"' && c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        switch (n) {
          case 'n':
            out.push_back('\n');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'r':
            out.push_back('\r');
            break;
          default:
            out.push_back(n);
            break;
        }
        continue;
      }
      out.push_back(c);
    }
    return false;
  }
  auto hash = v.find(" #");
  out = trim(hash == std::string::npos ? v : v.substr(0, hash));
  return true;
}

bool read_all(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

// Why a .env file found on the walk must not be loaded, or nothing when it may be. Its
// variables reach every child process (the web engine's among them), so a file that someone
// else wrote or could have changed would run their code as this user, for example through
// LD_PRELOAD from a shared temporary folder.
std::optional<std::string> refusal(const struct stat& info) {
  if (info.st_uid != ::getuid() && info.st_uid != 0) return "it belongs to another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "other users can change it";
  return std::nullopt;
}

}  // namespace

framework::Result<std::filesystem::path> load_dotenv(framework::Process& process, const std::filesystem::path& start) {
  std::filesystem::path dir = start;
  std::filesystem::path found;
  std::string text;
  for (;;) {
    auto candidate = dir / ".env";
    // Without blocking: a FIFO of that name must not stall the start.
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      struct stat info {};
      const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
      const auto refused = regular ? refusal(info) : std::nullopt;
      if (refused) {
        log_warn(kTarget, "Skipped the .env file " + quoted_path(candidate) + ": " + *refused);
      } else if (regular) {
        found = candidate;
        const bool read = read_all(fd, text);
        ::close(fd);
        if (!read) return framework::err("could not read " + found.string());
        break;
      }
      ::close(fd);
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  if (found.empty()) return framework::err("path not found");

  std::istringstream in(text);
  std::vector<std::pair<std::string, std::string>> vars;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
    auto eq = t.find('=');
    std::string key = eq == std::string::npos ? t : trim(t.substr(0, eq));
    std::string value;
    if (eq == std::string::npos || !valid_key(key) || !parse_value(t.substr(eq + 1), value)) {
      return framework::err("Error parsing line: '" + line + "', error at line " + std::to_string(number));
    }
    vars.emplace_back(std::move(key), std::move(value));
  }
  for (const auto& [key, value] : vars) {
    if (!process.get_env(key)) process.set_env(key, value);
  }
  return found;
}

}  // namespace wexlor::lib
