#include "commands/lock_commands.hpp"

#include "bundle/update_journal.hpp"
#include "commands/write_marks.hpp"
#include "lock/holder.hpp"
#include "lock/project_lock.hpp"
#include "platform/folders.hpp"
#include "platform/running.hpp"

namespace lumivex::commands {

Json acquire_project_lock(const AcquireLockArgs& args) {
  lock::LockRegistry& registry = lock::process_lock_registry();
  const auto running = platform::running_pids();
  sweep_killed_writes(platform::cache_dir(), running, registry);
  const lock::AcquireOutcome outcome = lock::acquire_lock(registry, args.path, args.force.value_or(false), running);
  // The only writer now: an in-place save that was cut short is finished, so that other
  // readers find the bundle's checksums whole again (its failure is the next save's).
  if (outcome.acquired && outcome.verdict != lock::LockVerdict::self_owned)
    (void)bundle::finish_pending_update(args.path);
  return Json{{"acquired", outcome.acquired},
              {"holder", outcome.holder ? lock::holder_to_json(*outcome.holder) : Json(nullptr)},
              {"verdict", lock::verdict_name(outcome.verdict)}};
}

void release_project_lock(const PathArgs& args) {
  lock::release_lock(lock::process_lock_registry(), args.path);
}

}  // namespace lumivex::commands
