#pragma once
// What a lock file says about a bundle, seen from this process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "lock/context.hpp"
#include "lock/holder.hpp"
#include "lock/lock_file.hpp"
#include "platform/running.hpp"

namespace lumivex::lock {

enum class LockVerdict : std::uint8_t {
  free,               // no lock file
  self_owned,         // this process holds it
  self_double,        // another running process of this computer holds it
  stale_same_host,    // a process of this computer that is not running any more
  unknown_same_host,  // another process of this computer; what runs is unknown
  remote_fresh,       // another computer, refreshed within LOCK_STALE_SECS
  remote_stale,       // another computer, not refreshed for longer
  broken,             // unreadable, no lock record, or a record version other than 1
};

// The name the page knows the verdict by ("free", "self_owned", ...).
std::string_view verdict_name(LockVerdict verdict);

// A lock of another computer older than this is stale; exactly this old is fresh.
inline constexpr std::uint64_t LOCK_STALE_SECS = 600;

// A broken lock file that holds a record cut short (holder.hpp): one that may still be
// finished, or one that nobody will finish (left_cut_short), taken over as a stale lock is.
enum class CutShort : std::uint8_t { no, pending, abandoned };

struct LockStatus {
  LockVerdict verdict;
  // The file's record, for every verdict but free and broken.
  std::optional<Holder> holder;
  CutShort cut_short = CutShort::no;
};

// The verdict on a lock file as read, for the process ctx names. A record of this
// computer names a process by its id and, when it tells it, its start time: a record of a
// process whose id was given to another since is stale.
LockStatus judge_lock_file(const LockFileRead& file, const LockContext& ctx,
                           const std::optional<platform::RunningSet>& running);

// The verdict on the lock file at lock_path, read now. A record cut short is abandoned once
// no writer is at work on it and it is as old as a stale lock of another computer: peers
// that rewrite their lock file in place leave it empty for a moment, with no sibling.
LockStatus judge_lock_at(const std::filesystem::path& lock_path, const LockContext& ctx,
                         const std::optional<platform::RunningSet>& running);

}  // namespace lumivex::lock
