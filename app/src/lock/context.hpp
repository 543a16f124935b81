#pragma once
// Who takes locks and what time it is: the names written into lock records and read
// back to tell this computer and this process from others.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace lumivex::lock {

struct LockContext {
  std::string host;
  std::string user;
  std::uint32_t pid = 0;
  platform::Clock clock;

  // Whole seconds since 1970, none when the clock reads earlier.
  std::optional<std::uint64_t> now() const { return platform::unix_seconds(clock()); }
};

// This process on this computer, with the system clock.
LockContext this_process();

}  // namespace lumivex::lock
