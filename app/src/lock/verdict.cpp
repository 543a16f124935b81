/*
 * Sorts a lock file into one LockVerdict through a chain of early returns, so each test may rely
 * on the earlier ones having failed. judge_lock_file works on what was already read, asking ctx
 * for the time and process identity; judge_lock_at does the reading and refines a broken verdict
 * when the record was cut short.
 */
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
    // Without a time no age can be worked out, so the lock counts as held.
    if (!now) return {LockVerdict::remote_fresh, holder};
    // The later sign of life counts: with now 1700, a heartbeat at 1000 and a file modified at
    // 1300 give age 400, still fresh.
    const std::uint64_t last = std::max(holder->heartbeat_at, file.modified);
    // Unsigned subtraction would turn a time ahead of this clock into a huge age, hence stale; it
    // counts as 0 instead.
    const std::uint64_t age = last > *now ? 0 : *now - last;
    return {age <= LOCK_STALE_SECS ? LockVerdict::remote_fresh : LockVerdict::remote_stale,
            holder};
  }
  // Must precede the pid test below, which would call this process's own lock stale.
  if (ctx.names_this_process(*holder)) return {LockVerdict::self_owned, holder};
  // This process's id with another start time: an earlier process's.
  if (holder->pid == ctx.pid) return {LockVerdict::stale_same_host, holder};
  if (!running) return {LockVerdict::unknown_same_host, holder};
  if (running->contains(holder->pid) && ctx.same_process(holder->pid, holder->process_start))
    return {LockVerdict::self_double, holder};
  return {LockVerdict::stale_same_host, holder};
}

LockStatus judge_lock_at(const std::filesystem::path& lock_path, const LockContext& ctx,
                         const std::optional<platform::RunningSet>& running) {
  const LockFileRead file = read_lock_file(lock_path);
  LockStatus status = judge_lock_file(file, ctx, running);
  if (status.verdict == LockVerdict::broken && file.state == LockFileState::present &&
      cut_short(file.content))
    status.cut_short = left_cut_short(lock_path, lock_path, ctx, LOCK_STALE_SECS)
                           ? CutShort::abandoned
                           : CutShort::pending;
  return status;
}

}  // namespace lumivex::lock
