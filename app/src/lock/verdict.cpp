#include "lock/verdict.hpp"

#include <algorithm>

namespace lumivex::lock {

std::string_view verdict_name(LockVerdict verdict) {
  switch (verdict) {
    case LockVerdict::free: return "free";
    case LockVerdict::self_owned: return "self_owned";
    case LockVerdict::self_double: return "self_double";
    case LockVerdict::stale_same_host: return "stale_same_host";
    case LockVerdict::unknown_same_host: return "unknown_same_host";
    case LockVerdict::remote_fresh: return "remote_fresh";
    case LockVerdict::remote_stale: return "remote_stale";
    case LockVerdict::broken: return "broken";
  }
  return "broken";
}

LockStatus judge_lock_file(const LockFileRead& file, const LockContext& ctx,
                           const std::optional<platform::RunningSet>& running) {
  if (file.state == LockFileState::missing) return {LockVerdict::free, std::nullopt};
  if (file.state == LockFileState::unreadable) return {LockVerdict::broken, std::nullopt};
  auto holder = parse_holder(file.content);
  if (!holder || holder->v != 1) return {LockVerdict::broken, std::nullopt};

  if (holder->host != ctx.host) {
    const auto now = ctx.now();
    if (!now) return {LockVerdict::remote_fresh, holder};
    const std::uint64_t last = std::max(holder->heartbeat_at, file.modified);
    const std::uint64_t age = last > *now ? 0 : *now - last;
    return {age <= LOCK_STALE_SECS ? LockVerdict::remote_fresh : LockVerdict::remote_stale,
            holder};
  }
  if (holder->pid == ctx.pid) return {LockVerdict::self_owned, holder};
  if (!running) return {LockVerdict::unknown_same_host, holder};
  if (running->contains(holder->pid)) return {LockVerdict::self_double, holder};
  return {LockVerdict::stale_same_host, holder};
}

}  // namespace lumivex::lock
