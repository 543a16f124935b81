#pragma once
// The running-job slot: the most recently started tool run, the only one that
// cancel_job can end. One process-wide record behind its own mutex.
#include <atomic>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "runner/process_tree.hpp"

namespace lumivex::runner {

struct RunningJob {
  pid_t group = 0;                        // the tool's leader, and its process group
  std::vector<std::string> temp_outputs;  // what a cancel deletes, in this order
  std::atomic<bool> killed{false};        // set when a cancel sent the SIGKILL
};

// Puts job into the slot; a record already there is dropped. Once the slot is closed, the
// job's tree is killed instead, as a cancel would.
void record_job(std::shared_ptr<RunningJob> job);

// From now on no tool runs: every job recorded later is killed as it is recorded (a program
// that is ending, whose command may start its tool after the cancel).
void close_job_slot();

// Empties the slot only when it still holds `job`: the end of an older run must not
// make a newer one uncancellable. The runner calls this before it reaps the child, so
// the recorded group can never name a reused process id.
void forget_job(const std::shared_ptr<RunningJob>& job);

struct KilledJob {
  std::shared_ptr<RunningJob> job;
  std::vector<ProcessEntry> processes;  // every process of the tool that was killed
};

// Takes the record out and, still under the slot's mutex, kills the tool's whole tree;
// gives the record, or none when the slot was empty.
KilledJob take_and_kill_job();

}  // namespace lumivex::runner
