/*
 * Asks the kernel anew at each call, counting a failed query as no limit.
 */
#include "platform/file_size_limit.hpp"

#include <sys/resource.h>

namespace lumivex::platform {

std::optional<std::uint64_t> file_size_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool past_file_size_limit(std::uint64_t end) {
  const auto limit = file_size_limit();
  // An end equal to the limit still fits.
  return limit && end > *limit;
}

}  // namespace lumivex::platform
