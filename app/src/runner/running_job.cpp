#include "runner/running_job.hpp"

#include <mutex>

namespace lumivex::runner {
namespace {

std::mutex slot_mutex;
std::shared_ptr<RunningJob> slot;
bool closed = false;

}  // namespace

void record_job(std::shared_ptr<RunningJob> job) {
  std::lock_guard lock(slot_mutex);
  if (closed) {
    job->killed = true;
    (void)kill_process_tree(job->group);
    return;
  }
  slot = std::move(job);
}

void close_job_slot() {
  std::lock_guard lock(slot_mutex);
  closed = true;
}

void forget_job(const std::shared_ptr<RunningJob>& job) {
  std::lock_guard lock(slot_mutex);
  if (slot == job) slot.reset();
}

KilledJob take_and_kill_job() {
  std::lock_guard lock(slot_mutex);
  KilledJob killed{std::move(slot), {}};
  slot.reset();
  // The leader is not reaped while it is recorded, so its id is still its own.
  if (killed.job) {
    killed.job->killed = true;
    killed.processes = kill_process_tree(killed.job->group);
  }
  return killed;
}

}  // namespace lumivex::runner
