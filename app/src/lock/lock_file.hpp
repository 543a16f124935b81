#pragma once
// The lock file: "<bundle path>.lock" beside the bundle, holding one lock record.
// Every write goes to a sibling that is then renamed or linked into place, so a
// reader never sees a half-written record and a crash never leaves a broken one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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
};

// What tells a killed writer's leftover from a live writer's file: a live writer keeps
// touching its own, so one untouched for older_than seconds before now is a leftover
// (with no older_than, age tells nothing); so is a lock file's sibling whose record names
// a process of this computer (host) that is not in the running set and is not found
// running when looked at again (the set may lack a writer that started since).
struct LeftoverRule {
  std::uint64_t now = 0;
  std::optional<std::uint64_t> older_than;
  std::string host;
  std::optional<platform::RunningSet> running;
  std::function<bool(std::uint32_t)> process_runs;
};

// Removes what killed writers left beside the bundle: "<bundle>.tmp" and the lock
// file's siblings "<lock>.<pid>-<n>.tmp", "<lock>.claim-<n>" and the ".stale" of earlier
// versions.
void remove_stale_temporaries(const std::filesystem::path& bundle, const LeftoverRule& rule);

// The whole lock file; one larger than any lock record counts as unreadable.
LockFileRead read_lock_file(const std::filesystem::path& lock_path);

// The whole record a read found; none when the file was missing, unreadable or not a record.
std::optional<Holder> record_in(const LockFileRead& read);

}  // namespace lumivex::lock
