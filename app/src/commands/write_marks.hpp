#pragma once
// An import or a save takes the lock of its project before the bundle is written, and a
// save-as or an import writes "<project>.tmp" where no project is yet. While it runs, a
// mark names that project: "<pid>-<n>" in the folder "writes" beside the cache folder
// (not inside it: the start-up cleanup removes dead processes' cache directories, and a
// mark may have to outlive its process), or, where that disk has no room left (a full cache
// disk) for it, in "Lumivex/writes" in the user's runtime folder (platform::runtime_dir),
// which lasts until the user's sessions end. A mark records its writer as a cache
// directory's record does (platform/owner_record.hpp). A process killed in the middle leaves its mark
// behind, and the next import, save or lock take and the next start-up find it: what the
// dead process left beside a project that was never written (its lock, its temporary, its
// lock-file siblings) goes, so nothing is left that nobody can open; so does the temporary
// of a project it was rebuilding, while the project's lock still names it.
#include <filesystem>
#include <optional>

#include "lock/registry.hpp"
#include "platform/running.hpp"

namespace lumivex::commands {

class WriteMark {
 public:
  // Marks the writing of project; a mark that cannot be written, or a project path that
  // is not absolute once resolved, marks nothing.
  explicit WriteMark(const std::filesystem::path& project);
  WriteMark(const WriteMark&) = delete;
  WriteMark& operator=(const WriteMark&) = delete;
  // The write has ended: its bundle is written, or its lock given back or still held.
  ~WriteMark();

 private:
  std::filesystem::path mark_;
};

// Goes through the marks of the processes using the cache folder `cache` (the folder
// "writes" beside it, and that of the runtime folder) whose writer has provably ended
// (platform::owner_state; a mark of another machine or PID namespace, where the folder is
// shared, stays for its own machine's sweep; an earlier version's mark, which records the
// start time alone, is judged by this machine's processes): a whole mark has what its writer left
// for its project cleared (lock::clear_abandoned_bundle) and goes, unless
// some of it is to be looked at again later; an empty, cut-short or unreadable mark goes.
// Nothing is removed without a running set.
void sweep_killed_writes(const std::filesystem::path& cache, const std::optional<platform::RunningSet>& running,
                         lock::LockRegistry& registry);

}  // namespace lumivex::commands
