#include "support/refused_sendfile.hpp"

#include <dlfcn.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <atomic>

namespace {

std::atomic<int> refusal{0};           // what sendfile fails with once its allowance is spent; 0: never
std::atomic<long long> allowance{0};  // bytes sendfile still copies before it fails

using SendFile = ssize_t (*)(int, int, off_t*, size_t);

ssize_t refusing_sendfile(int out, int in, off_t* offset, size_t n) {
  static const auto real_sendfile = reinterpret_cast<SendFile>(::dlsym(RTLD_NEXT, "sendfile"));
  if (refusal != 0) {
    if (allowance <= 0) {
      errno = refusal;
      return -1;
    }
    n = std::min(n, static_cast<size_t>(allowance));
  }
  const ssize_t sent = real_sendfile(out, in, offset, n);
  if (sent > 0) allowance -= sent;
  return sent;
}

}  // namespace

// Defined in the program itself, so that they stand for the C library's for the program's own
// code (platform::send_file) and, in a program linked with -rdynamic, for the libraries it loads.
extern "C" {
ssize_t sendfile(int out, int in, off_t* offset, size_t n) { return refusing_sendfile(out, in, offset, n); }
ssize_t sendfile64(int out, int in, off_t* offset, size_t n) { return refusing_sendfile(out, in, offset, n); }
}

namespace lumivex::testing {

void refuse_sendfile(int error, long long copied_first) {
  allowance = copied_first;
  refusal = error;
}

void allow_sendfile() { refusal = 0; }

}  // namespace lumivex::testing
