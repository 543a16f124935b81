#include "lock/heartbeat.hpp"

#include "lock/lock_file.hpp"
#include "lock/registry.hpp"

namespace lumivex::lock {

void refresh_locks(LockRegistry& registry) {
  const LockContext& ctx = registry.context();
  for (const Registration& copied : registry.registrations()) {
    const auto serial = registry.serialise(copied.key);
    // Released since the copy was taken: its file must not come back.
    const auto current = registry.find(copied.key);
    if (!current) continue;
    const auto path = lock_file_path(current->bundle);
    const LockFileRead file = read_lock_file(path);
    if (file.state == LockFileState::present) {
      const auto found = parse_holder(file.content);
      if (found && !ctx.names_this_process(*found)) {
        registry.erase(copied.key);  // taken over by force
        continue;
      }
    }
    Holder refreshed = current->holder;
    refreshed.heartbeat_at = ctx.now().value_or(0);
    // A deleted lock file is created again, but never over one that appeared meanwhile.
    if (file.state == LockFileState::missing)
      (void)create_lock_file(path, refreshed);
    else
      (void)write_lock_file(path, refreshed);
    registry.set_heartbeat(copied.key, refreshed.heartbeat_at);
  }
}

}  // namespace lumivex::lock
