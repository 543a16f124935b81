#include "runner/running_job.hpp"

#include <csignal>
#include <mutex>

namespace lumivex::runner {
namespace {

std::mutex slot_mutex;
std::shared_ptr<RunningJob> slot;

}  // namespace

void record_job(std::shared_ptr<RunningJob> job) {
  std::lock_guard lock(slot_mutex);
  slot = std::move(job);
}

void forget_job(const std::shared_ptr<RunningJob>& job) {
  std::lock_guard lock(slot_mutex);
  if (slot == job) slot.reset();
}

std::shared_ptr<RunningJob> take_and_kill_job() {
  std::lock_guard lock(slot_mutex);
  std::shared_ptr<RunningJob> job = std::move(slot);
  slot.reset();
  // The leader is not reaped while it is recorded, so the group id is still its own.
  if (job) {
    job->killed = true;
    ::kill(-job->group, SIGKILL);
  }
  return job;
}

}  // namespace lumivex::runner
