#pragma once
// One refresh round over the held locks: each lock file gets the current time as its
// heartbeat, unless another instance has taken the lock meanwhile, in which case this
// process lets the lock go instead of writing its own record back.
namespace lumivex::lock {

class LockRegistry;

void refresh_locks(LockRegistry& registry);

}  // namespace lumivex::lock
