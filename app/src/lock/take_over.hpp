#pragma once
// Taking over a stale lock of this computer: the lock file's record of a process that
// runs no more is replaced by this process's record, so that of any number of instances
// taking it over at once one at most gets it, and no live holder's file is touched.
//
// The lock file is never moved away, not even for a moment: no lock file reads as a free
// lock to every other instance, on this computer or another, and one of them would create
// its own. Instead the instances taking the lock over first create a claim beside it,
// exclusively; only the one whose claim was created checks that the file still holds the
// record that was judged and renames its own record over it. A claim holds its claimant's
// record, so a claimant that was killed is told by its process (its id and start time):
// the next claim name is then tried. A claim cut short is told by its claimant's sibling
// (left_cut_short in lock_file.hpp). Older versions ignore claims and still move the lock
// file aside to take it over.
#include <filesystem>
#include <optional>

#include "lock/context.hpp"
#include "lock/holder.hpp"
#include "platform/result.hpp"

namespace lumivex::lock {

enum class TakeOverEnd {
  taken,
  changed,  // the file no longer holds the judged record: judge it again
  held,     // its holder runs after all, or another instance is taking the lock over
};

struct TakeOver {
  TakeOverEnd end;
  // held: the record of that holder or instance; none while the claim has no whole
  // record yet.
  std::optional<Holder> holder;
};

// Replaces the lock file's record `judged`, one of this computer (ctx.host) whose process
// was found not running, with `holder`; with no judged record, a record cut short that
// nobody will finish (LockStatus::abandoned).
platform::Result<TakeOver> take_over_lock_file(const std::filesystem::path& lock_path,
                                               const std::optional<Holder>& judged,
                                               const Holder& holder, const LockContext& ctx);

}  // namespace lumivex::lock
