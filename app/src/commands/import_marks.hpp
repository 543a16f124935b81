#pragma once
// An import takes the lock of its project before the bundle exists. While it runs, a mark
// in the per-process cache directory ("imports/<n>") names that project; a process killed
// in the middle leaves its mark behind, and the next import or the next start-up finds it:
// a lock file that still names the dead process beside a project that was never written
// is removed, so no lock is left beside a project nobody can open.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/running.hpp"

namespace lumivex::commands {

class ImportMark {
 public:
  // Marks the import of project; a mark that cannot be written marks nothing.
  explicit ImportMark(const std::filesystem::path& project);
  ImportMark(const ImportMark&) = delete;
  ImportMark& operator=(const ImportMark&) = delete;
  // The import has ended: its lock is released or its bundle written.
  ~ImportMark();

 private:
  std::filesystem::path mark_;
};

// Removes the marks of the processes in cache (one directory per process id) that are not
// in the running set, and the locks of this computer (host) they name that still belong to
// that process and stand beside no project. Nothing is removed without a running set.
void sweep_abandoned_imports(const std::filesystem::path& cache,
                             const std::optional<platform::RunningSet>& running, std::string_view host);

}  // namespace lumivex::commands
