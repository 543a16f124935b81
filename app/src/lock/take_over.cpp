#include "lock/take_over.hpp"

#include <unistd.h>

#include "lock/lock_file.hpp"
#include "lock/verdict.hpp"

namespace lumivex::lock {
namespace {

using platform::Failure;

// A claimant is gone when its claim names a process of this computer that runs no more,
// or when its claim was cut short and nobody will finish it. A claim of a running claimant
// never ages, as its take-over may still be under way: a second claimant would take the
// lock over beside it. Any other claim without such a record is abandoned once it is as
// old as a stale lock of another computer.
bool claimant_gone(const std::filesystem::path& lock_path, const std::filesystem::path& claim_file,
                   const LockFileRead& claim, const std::optional<Holder>& claimant,
                   const LockContext& ctx) {
  if (claimant && claimant->host == ctx.host)
    return !ctx.runs_now(claimant->pid, claimant->process_start);
  if (!claimant && left_cut_short(claim_file, lock_path, ctx, std::nullopt))
    return true;
  const auto now = ctx.now();
  return now && claim.modified <= *now && *now - claim.modified > LOCK_STALE_SECS;
}

// The claim this process created, removed when its take-over ends, whichever way.
class HeldClaim {
 public:
  explicit HeldClaim(std::filesystem::path path) : path_(std::move(path)) {}
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;
  ~HeldClaim() { ::unlink(path_.c_str()); }

 private:
  std::filesystem::path path_;
};

// With the claim held, nobody else replaces the file, but by force.
platform::Result<TakeOver> replace_judged(const std::filesystem::path& lock_path,
                                          const std::optional<Holder>& judged,
                                          const Holder& holder, const LockContext& ctx) {
  if (judged) {
    if (record_in(read_lock_file(lock_path)) != judged) return TakeOver{TakeOverEnd::changed, {}};
    // The record was judged by a running set taken before the file was read.
    if (ctx.runs_now(judged->pid, judged->process_start)) return TakeOver{TakeOverEnd::held, judged};
  } else if (!left_cut_short(lock_path, lock_path, ctx, LOCK_STALE_SECS)) {
    return TakeOver{TakeOverEnd::changed, {}};
  }
  if (auto written = write_lock_file(lock_path, holder); !written) return Failure{written.error()};
  return TakeOver{TakeOverEnd::taken, {}};
}

}  // namespace

platform::Result<TakeOver> take_over_lock_file(const std::filesystem::path& lock_path,
                                               const std::optional<Holder>& judged,
                                               const Holder& holder, const LockContext& ctx) {
  // The first claim that can be created, past those of claimants that are gone.
  for (unsigned n = 0;; ++n) {
    const auto created = create_claim_file(lock_path, n, holder);
    if (!created) return Failure{created.error()};
    if (*created) {
      const HeldClaim held(claim_path(lock_path, n));
      return replace_judged(lock_path, judged, holder, ctx);
    }
    const auto claim_file = claim_path(lock_path, n);
    const LockFileRead claim = read_lock_file(claim_file);
    // Its take-over has ended since: the file changed, or its holder was found running.
    if (claim.state == LockFileState::missing) return TakeOver{TakeOverEnd::changed, {}};
    const auto claimant = record_in(claim);
    if (!claimant_gone(lock_path, claim_file, claim, claimant, ctx))
      return TakeOver{TakeOverEnd::held, claimant};
  }
}

}  // namespace lumivex::lock
