// What a build of the HTTP transport library costs the process that loads it, as the HTTP client
// uses it (loaded with the first request, started, then requests): for each build named (by
// default the OpenSSL build the client loads and the GnuTLS build beside it), a child process of
// this program loads and starts it, sends REQUESTS requests to a loopback HTTPS peer (its own
// certificate added to the system's authorities, so the client reads them all, as it does for a
// real service) and one to a plain HTTP peer, and reports the growth of its PSS, private and
// private dirty memory (smaps_rollup) at each step. Private dirty memory is the one figure other
// programs on the machine do not move. This program maps OpenSSL's TLS library itself (its HTTPS
// peer serves with it), so the OpenSSL build's loading counts that library's pages no more: in a
// process without it, as the application's is, loading that build costs about 0.3 MiB more.
//
//   build/ci/bench/bench_transport_memory [--requests=N] [LIBRARY...]

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/raw_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_peer.hpp"

namespace {

struct Memory {
  long pss_kib = 0;
  long private_kib = 0;
  long dirty_kib = 0;
};

Memory memory_now() {
  Memory m;
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    if (!(fields >> key >> value)) continue;  // the first line names the range
    if (key == "Pss:") m.pss_kib = value;
    if (key == "Private_Clean:") m.private_kib += value;
    if (key == "Private_Dirty:") {
      m.private_kib += value;
      m.dirty_kib = value;
    }
  }
  return m;
}

std::string growth(const Memory& from, const Memory& to) {
  char line[160];
  std::snprintf(line, sizeof line, "PSS %+7.2f  private %+7.2f  private dirty %+7.2f MiB",
                static_cast<double>(to.pss_kib - from.pss_kib) / 1024,
                static_cast<double>(to.private_kib - from.private_kib) / 1024,
                static_cast<double>(to.dirty_kib - from.dirty_kib) / 1024);
  return line;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// The child's whole run; its exit status says whether every request was answered.
int measure(const std::string& library, const std::string& https_url, const std::string& http_url,
            const std::string& authorities, int requests) {
  const Memory before = memory_now();
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::cout << library << ": " << dlerror() << "\n";
    return 2;
  }
  const auto bind = [handle](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
  };
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  bind(global_init, "curl_global_init");
  bind(easy_init, "curl_easy_init");
  bind(easy_setopt, "curl_easy_setopt");
  bind(easy_perform, "curl_easy_perform");
  bind(easy_cleanup, "curl_easy_cleanup");
  if (global_init == nullptr || easy_init == nullptr || easy_setopt == nullptr || easy_perform == nullptr ||
      easy_cleanup == nullptr || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cout << library << ": cannot start it\n";
    return 2;
  }
  const Memory started = memory_now();
  int failed = 0;
  const auto request = [&](const std::string& url) {
    CURL* easy = easy_init();
    easy_setopt(easy, CURLOPT_URL, url.c_str());
    easy_setopt(easy, CURLOPT_CAINFO, authorities.c_str());
    easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body);
    if (easy_perform(easy) != CURLE_OK) ++failed;
    easy_cleanup(easy);
  };
  request(http_url);
  const Memory plain = memory_now();
  for (int i = 0; i < requests; ++i) request(https_url);
  const Memory secure = memory_now();
  std::cout << library << "\n"
            << "  loaded and started:           " << growth(before, started) << "\n"
            << "  then one plain HTTP request:  " << growth(started, plain) << "\n"
            << "  then " << requests << " HTTPS request(s):      " << growth(plain, secure) << "\n"
            << "  in all:                       " << growth(before, secure) << "\n";
  if (failed > 0) std::cout << "  " << failed << " request(s) failed\n";
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 1;
  std::vector<std::string> libraries;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--requests=", 0) == 0) {
      requests = std::atoi(arg.c_str() + 11);
    } else {
      libraries.push_back(arg);
    }
  }
  if (libraries.empty()) libraries = {"libcurl.so.4", "libcurl-gnutls.so.4"};

  using wexlor::testing::RawPeer;
  using wexlor::testing::TlsPeer;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  TlsPeer secure([&](TlsPeer::Connection& connection) { connection.write(answer); }, TlsPeer::Ending::CloseNotify);
  RawPeer plain([&](RawPeer::Connection& connection) { connection.write(answer); });
  // The system's authorities and the peer's, in one file.
  wexlor::testing::TempDir dir;
  const std::string authorities = (dir.path() / "authorities.pem").string();
  {
    std::ofstream out(authorities);
    out << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf() << std::ifstream(secure.ca_file()).rdbuf();
  }

  int status = 0;
  for (const auto& library : libraries) {
    std::cout.flush();
    const pid_t child = fork();
    if (child == 0) {
      const int code = measure(library, secure.base_url() + "/", plain.base_url() + "/", authorities, requests);
      std::cout.flush();
      _exit(code);
    }
    int child_status = 0;
    waitpid(child, &child_status, 0);
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
  }
  return status;
}
