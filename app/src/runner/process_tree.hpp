#pragma once
// Ending a tool with everything it started. The tool's leader is the program's own
// child and a child subreaper (set before it runs the tool), so whatever its descendants
// do, setsid and double forks included, they stay below it in /proc while it lives.
// The tree is frozen top-down with SIGSTOP before anything is killed: a stopped process
// cannot reap a child or start one, so every id signalled still names a process of the
// tool, never one that reused its id.
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace lumivex::runner {

// A process as /proc shows it; start_time (clock ticks since boot) tells it from a later
// process with the same id.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = 0;
  std::uint64_t start_time = 0;
};

// Every process in /proc.
std::vector<ProcessEntry> list_processes();

// Freezes and kills the leader (a child of this process, not yet reaped), every member
// of its process group (also those that lost their parent when the leader ended) and
// every descendant; gives the processes killed, for waiting on their end.
std::vector<ProcessEntry> kill_process_tree(pid_t leader);

// Whether any of them still runs (an ended process that nobody reaped does not).
bool any_alive(const std::vector<ProcessEntry>& processes);

}  // namespace lumivex::runner
