// Preloaded into a program (LD_PRELOAD) to stand for a file system that will not sync a folder,
// as some network and FUSE ones refuse: fsync of a folder fails with EIO, of a file it works.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto real_fsync = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return real_fsync(fd);
}
