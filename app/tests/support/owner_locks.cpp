// Preloaded into a program (LD_PRELOAD) to stand for what the lock of a cache folder's record
// ".owner" meets, as LUMIVEX_TEST_OWNER_LOCK says:
//   looked  a clean-up's look holds the lock of the program's new record (still empty) for a
//           moment as the program's claim first tries it;
//   none    a file system that keeps no locks: every lock of a record is refused;
//   stop    the program stops itself (SIGSTOP) once it holds another run's record shared, so
//           that a check can run clean-ups while the hold lasts and then let it go on.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The path of the record fd is open on, or empty when it is no record.
std::string record_path(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return {};
  const std::string path(target, static_cast<std::size_t>(n));
  return path.ends_with("/.owner") ? path : std::string();
}

}  // namespace

extern "C" int flock(int fd, int op) {
  using Flock = int (*)(int, int);
  static const auto real_flock = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  static std::atomic<bool> looked{false};
  const char* mode_text = std::getenv("LUMIVEX_TEST_OWNER_LOCK");
  const std::string path = mode_text == nullptr ? std::string() : record_path(fd);
  if (path.empty()) return real_flock(fd, op);
  const std::string_view mode = mode_text;
  struct stat st {};
  const bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0;
  if (mode == "none") {
    errno = ENOLCK;
    return -1;
  }
  if (mode == "looked" && empty && !looked.exchange(true)) {
    const int look = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (look >= 0 && real_flock(look, LOCK_EX | LOCK_NB) == 0)
      std::thread([look] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(look);
      }).detach();
  }
  const int done = real_flock(fd, op);
  if (mode == "stop" && done == 0 && (op & LOCK_SH) != 0 && !empty) ::raise(SIGSTOP);
  return done;
}
