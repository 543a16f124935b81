#pragma once
// Who takes locks, what time it is and which processes run: the names written into lock
// records and read back to tell this computer and this process from others.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lock/holder.hpp"
#include "platform/clock.hpp"
#include "platform/running.hpp"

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
  // This process's start time, written into its records; none when it cannot be read.
  std::optional<std::uint64_t> started;
  // The start time of a running process of this computer; none when it does not run or
  // cannot be read. Without it, processes are told by their ids alone.
  std::function<std::optional<std::uint64_t>(std::uint32_t)> start_time;

  // Whole seconds since 1970, none when the clock reads earlier.
  std::optional<std::uint64_t> now() const { return platform::unix_seconds(clock()); }

  // Whether the process running under pid can be the one a record names with the start
  // time record_start: not when both start times are known and differ (the process the
  // record names has ended and its id was given to another).
  bool same_process(std::uint32_t pid, std::optional<std::uint64_t> record_start) const;
  // Found running now, as the record names it.
  bool runs_now(std::uint32_t pid, std::optional<std::uint64_t> record_start) const {
    return process_runs(pid) && same_process(pid, record_start);
  }
  // In the running set taken before or found running now, as the record names it; the
  // caller has a running set.
  bool runs(std::uint32_t pid, std::optional<std::uint64_t> record_start,
            const platform::RunningSet& running) const {
    return (running.contains(pid) && same_process(pid, record_start)) || runs_now(pid, record_start);
  }
  // Whether the record names this process: this computer, this process id and, when both
  // are known, this start time.
  bool names_this_process(const Holder& holder) const {
    return holder.host == host && holder.pid == pid && same_start(holder.process_start, started);
  }
};

// This process on this computer, with the system clock and the process table.
LockContext this_process();

}  // namespace lumivex::lock
