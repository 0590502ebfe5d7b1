// Preloaded into the application by desktop tests (LD_PRELOAD) to force one interleaving of its
// threads: the thread that writes a line containing WEXLOR_STALL_LINE to standard output stops
// for WEXLOR_STALL_MS milliseconds (1000 when unset) after the write, so the other threads run
// ahead of it. The first-start test stalls the worker that logs the wizard's close, which makes it
// the last holder of the destroyed window on every run instead of once in a while under load.

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

WriteFn real_write() {
  static const WriteFn real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  return real;
}

bool names_the_line(const void* data, size_t size) {
  const char* line = std::getenv("WEXLOR_STALL_LINE");  // NOLINT(concurrency-mt-unsafe)
  return line != nullptr && *line != '\0' && memmem(data, size, line, std::strlen(line)) != nullptr;
}

void stall() {
  const char* text = std::getenv("WEXLOR_STALL_MS");  // NOLINT(concurrency-mt-unsafe)
  const long ms = text != nullptr ? std::strtol(text, nullptr, 10) : 1000;
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  const ssize_t written = real_write()(fd, data, size);
  if (fd == STDOUT_FILENO && written > 0 && names_the_line(data, size)) stall();
  return written;
}
