// Preloaded into a program (LD_PRELOAD) to stand for a file system that will not sync a folder,
// as some network and FUSE ones refuse: fsync of a folder fails, of a file it works. It fails
// with EIO, or with the error number LUMIVEX_TEST_FSYNC_ERRNO gives (EINVAL: 22).
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto real_fsync = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    const char* chosen = std::getenv("LUMIVEX_TEST_FSYNC_ERRNO");
    errno = chosen ? std::atoi(chosen) : EIO;
    return -1;
  }
  return real_fsync(fd);
}
