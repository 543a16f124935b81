#include "lock/take_over.hpp"

#include <unistd.h>

#include "lock/lock_file.hpp"
#include "lock/verdict.hpp"

namespace lumivex::lock {
namespace {

using platform::Failure;

// A claimant is gone when its claim names a process of this computer that runs no more.
// Such a claim never ages, as its take-over may still be under way: a second claimant
// would take the lock over beside it. A claim without such a record (being written on a
// file system without hard links, or cut short) is abandoned once it is as old as a stale
// lock of another computer.
bool claimant_gone(const LockFileRead& claim, const std::optional<Holder>& claimant,
                   const LockContext& ctx) {
  if (claimant && claimant->host == ctx.host) return !ctx.process_runs(claimant->pid);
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
                                          const Holder& judged, const Holder& holder,
                                          const LockContext& ctx) {
  if (record_in(read_lock_file(lock_path)) != judged) return TakeOver{TakeOverEnd::changed, {}};
  // The record was judged by a running set taken before the file was read.
  if (ctx.process_runs(judged.pid)) return TakeOver{TakeOverEnd::held, judged};
  if (auto written = write_lock_file(lock_path, holder); !written) return Failure{written.error()};
  return TakeOver{TakeOverEnd::taken, {}};
}

}  // namespace

platform::Result<TakeOver> take_over_lock_file(const std::filesystem::path& lock_path,
                                               const Holder& judged, const Holder& holder,
                                               const LockContext& ctx) {
  // The first claim that can be created, past those of claimants that are gone.
  for (unsigned n = 0;; ++n) {
    const auto created = create_claim_file(lock_path, n, holder);
    if (!created) return Failure{created.error()};
    if (*created) {
      const HeldClaim held(claim_path(lock_path, n));
      return replace_judged(lock_path, judged, holder, ctx);
    }
    const LockFileRead claim = read_lock_file(claim_path(lock_path, n));
    // Its take-over has ended since: the file changed, or its holder was found running.
    if (claim.state == LockFileState::missing) return TakeOver{TakeOverEnd::changed, {}};
    const auto claimant = record_in(claim);
    if (!claimant_gone(claim, claimant, ctx)) return TakeOver{TakeOverEnd::held, claimant};
  }
}

}  // namespace lumivex::lock
