/*
 * Compares two readings of the kernel's out-of-memory kill count.
 */
#include "runner/memory_killer.hpp"

#include "platform/kernel_counters.hpp"

namespace lumivex::runner {

std::optional<std::uint64_t> memory_killer_kills() { return platform::read_counter("/proc/vmstat", "oom_kill"); }

bool memory_killer_killed_since(std::optional<std::uint64_t> before) {
  const auto now = memory_killer_kills();
  // Before 3, now 4 gives true; a missing reading gives false.
  return before && now && *now > *before;
}

}  // namespace lumivex::runner
