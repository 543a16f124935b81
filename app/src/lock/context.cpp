/*
 * Fills the context with this process's own names and start time and with live process table
 * queries, and matches processes by start time.
 */
#include "lock/context.hpp"

#include "platform/identity.hpp"

namespace lumivex::lock {

bool LockContext::same_process(std::uint32_t pid, std::optional<std::uint64_t> record_start) const {
  // An unknown start time on either side counts as a match, so doubt treats the process as still
  // the record's.
  return !record_start || !start_time || same_start(start_time(pid), record_start);
}

LockContext this_process() {
  const std::uint32_t pid = platform::current_pid();
  return LockContext{platform::host_name(),
                     platform::user_name(),
                     pid,
                     platform::system_clock(),
                     [](std::uint32_t other) { return platform::process_runs(other); },
                     platform::process_start_time(pid),
                     [](std::uint32_t other) { return platform::process_start_time(other); }};
}

}  // namespace lumivex::lock
