#pragma once
// What a lock file says about a bundle, seen from this process.
#include <cstdint>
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

struct LockStatus {
  LockVerdict verdict;
  // The file's record, for every verdict but free and broken.
  std::optional<Holder> holder;
};

// The verdict on a lock file as read, for the process ctx names.
LockStatus judge_lock_file(const LockFileRead& file, const LockContext& ctx,
                           const std::optional<platform::RunningSet>& running);

}  // namespace lumivex::lock
