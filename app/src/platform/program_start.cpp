#include "platform/program_start.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace lumivex::platform {

std::bitset<3> prepare_program_start() {
  std::bitset<3> closed;
  // In order: the descriptors before a missing one are open, so /dev/null lands on it.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      closed.set(fd);
      (void)::open("/dev/null", O_RDWR);
    }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, nullptr);
  return closed;
}

}  // namespace lumivex::platform
