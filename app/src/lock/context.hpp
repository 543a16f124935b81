#pragma once
// Who takes locks, what time it is and which processes run: the names written into lock
// records and read back to tell this computer and this process from others.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace lumivex::lock {

struct LockContext {
  std::string host;
  std::string user;
  std::uint32_t pid = 0;
  platform::Clock clock;
  // Whether a process of this computer runs now, asked once its record has been read in
  // the lock file or a sibling: the running set the caller took before may lack a process
  // that started since.
  std::function<bool(std::uint32_t)> process_runs;

  // Whole seconds since 1970, none when the clock reads earlier.
  std::optional<std::uint64_t> now() const { return platform::unix_seconds(clock()); }
};

// This process on this computer, with the system clock and the process table.
LockContext this_process();

}  // namespace lumivex::lock
