#pragma once
// An import or a save takes the lock of its project before the bundle is written, and a
// save-as or an import writes "<project>.tmp" where no project is yet. While it runs, a
// mark in the per-process cache directory ("writes/<n>") names that project; a process
// killed in the middle leaves its mark behind, and the next import, save or lock take and
// the next start-up find it: what the dead process left beside a project that was never
// written (its lock, its temporary) goes, so nothing is left that nobody can open.
#include <filesystem>
#include <optional>

#include "lock/registry.hpp"
#include "platform/running.hpp"

namespace lumivex::commands {

class WriteMark {
 public:
  // Marks the writing of project; a mark that cannot be written marks nothing.
  explicit WriteMark(const std::filesystem::path& project);
  WriteMark(const WriteMark&) = delete;
  WriteMark& operator=(const WriteMark&) = delete;
  // The write has ended: its bundle is written, or its lock given back or still held.
  ~WriteMark();

 private:
  std::filesystem::path mark_;
};

// Removes the marks of the processes in cache (one directory per process id) that are not
// in the running set, and clears what each left for a project that does not exist
// (lock::clear_abandoned_bundle). Nothing is removed without a running set.
void sweep_killed_writes(const std::filesystem::path& cache, const std::optional<platform::RunningSet>& running,
                         lock::LockRegistry& registry);

}  // namespace lumivex::commands
