#pragma once
// The lock file: "<bundle path>.lock" beside the bundle, holding one lock record.
// Every write goes to a sibling that is then renamed or linked into place, so a
// reader never sees a half-written record and a crash never leaves a broken one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lock/context.hpp"
#include "lock/holder.hpp"
#include "platform/result.hpp"
#include "platform/running.hpp"

namespace lumivex::lock {

using platform::Result;

// A plain append: "a.pcproj" gives "a.pcproj.lock".
std::filesystem::path lock_file_path(const std::filesystem::path& bundle);

// Replaces the lock file (or creates it) with the record.
Result<void> write_lock_file(const std::filesystem::path& lock_path, const Holder& holder);
// Creates the lock file with the record only when there is none: true when this call
// created it, false when a lock file was there already.
Result<bool> create_lock_file(const std::filesystem::path& lock_path, const Holder& holder);

// The n-th claim of a take-over of the lock file, "<lock path>.claim-<n>" (take_over.hpp).
std::filesystem::path claim_path(const std::filesystem::path& lock_path, unsigned n);
// Creates claim n with the record only when there is none, as create_lock_file creates
// the lock file.
Result<bool> create_claim_file(const std::filesystem::path& lock_path, unsigned n,
                               const Holder& holder);

enum class LockFileState { missing, unreadable, present };

struct LockFileRead {
  LockFileState state;
  std::string content;
  // The last write, whole seconds since 1970; 0 when unknown or earlier.
  std::uint64_t modified = 0;
  // The file itself (its inode), so that a file put in its place meanwhile is told from it.
  std::uint64_t inode = 0;
};

// The whole lock file; one larger than any lock record counts as unreadable.
LockFileRead read_lock_file(const std::filesystem::path& lock_path);

// The whole record a read found; none when the file was missing, unreadable or not a record.
std::optional<Holder> record_in(const LockFileRead& read);

// Whether a writer may be at work on the lock file or one of its claims: one of the lock
// file's siblings "<lock>.<pid>-<n>.tmp" holds the whole record of a writer of this
// computer that runs, or of another computer and was touched within LOCK_STALE_SECS.
bool writer_at_work(const std::filesystem::path& lock_path, const LockContext& ctx);

// Whether the file at path, the lock file or one of its claims, holds a record cut short
// (holder.hpp) that nobody will finish. Where link(2) is refused, a writer creates the file
// exclusively and then writes its record into it, and it keeps its sibling, whole, until
// then: so once no writer is at work and the file is still the same and still cut short,
// its writer is gone. With min_age the file must also be untouched for longer than that.
bool left_cut_short(const std::filesystem::path& path, const std::filesystem::path& lock_path,
                    const LockContext& ctx, std::optional<std::uint64_t> min_age);

// What tells a killed writer's leftover from a live writer's file: a live writer keeps
// touching its own, so one untouched for older_than seconds before now is a leftover
// (with no older_than, age tells nothing); so is a lock file's sibling whose record names
// a process of this computer that is neither in the running set nor found running now (the
// set may lack a writer that started since), and a claim cut short that nobody will finish;
// and so is "<bundle>.tmp" when the record of the lock this take replaced names such a
// process: a bundle is written only by the holder of its lock.
struct LeftoverRule {
  std::uint64_t now = 0;
  std::optional<std::uint64_t> older_than;
  std::optional<platform::RunningSet> running;
  // The record in the lock file that the take replaced, when it took the lock over.
  std::optional<Holder> replaced;
};

// Removes what killed writers left beside the bundle: "<bundle>.tmp" (a save or rebuild cut
// short) and the lock file's siblings "<lock>.<pid>-<n>.tmp", "<lock>.claim-<n>" and the
// ".stale" of earlier versions.
// True when a sibling is left that only its age will judge (one without a whole record, or
// another computer's), so that a caller may look at it again once it is older.
bool remove_stale_temporaries(const std::filesystem::path& bundle, const LeftoverRule& rule,
                              const LockContext& ctx);

}  // namespace lumivex::lock
