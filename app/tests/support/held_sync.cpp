// Preloaded into a program (LD_PRELOAD) to hold a save in the middle: the first fsync of the
// file LUMIVEX_TEST_HOLD_SYNC names (a bundle's ".tmp" or journal) makes "<that path>.held" and
// waits until that file is gone, then syncs.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto real_fsync = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  static std::atomic<bool> held{false};
  const char* file = std::getenv("LUMIVEX_TEST_HOLD_SYNC");
  char link[32], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = file ? ::readlink(link, path, sizeof path) : -1;
  if (n > 0 && std::string_view(path, n) == file && !held.exchange(true)) {
    const std::string mark = std::string(file) + ".held";
    ::close(::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    while (::access(mark.c_str(), F_OK) == 0) ::usleep(10000);
  }
  return real_fsync(fd);
}
