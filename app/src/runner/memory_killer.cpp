#include "runner/memory_killer.hpp"

#include <fstream>
#include <string>

namespace lumivex::runner {

std::optional<std::uint64_t> memory_killer_kills() {
  std::ifstream vmstat("/proc/vmstat");
  std::string name;
  std::uint64_t count = 0;
  while (vmstat >> name >> count)
    if (name == "oom_kill") return count;
  return std::nullopt;
}

bool memory_killer_killed_since(std::optional<std::uint64_t> before) {
  const auto now = memory_killer_kills();
  return before && now && *now > *before;
}

}  // namespace lumivex::runner
