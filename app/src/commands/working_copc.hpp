#pragma once
// The working COPC files in the per-process cache directory: an import's conversion, and a
// bundle's COPC member extracted by open_project or extract_project_copc. Each is made in
// a folder of its own ("copc-<n>/data.copc.laz"), so making one never truncates, replaces
// or deletes a file the page may be reading (the open project's COPC). A new one replaces
// only its owner's earlier one, and only once it is complete; a failed one is removed. At
// every hand-out the folders nobody holds (leftovers of failed or killed runs) go too, so
// the cache keeps at most one working COPC per owner.
#include <filesystem>
#include <string>

#include "commands/result.hpp"

namespace lumivex::commands {

enum class CopcOwner { open_project, run_import, extract_project_copc };

class WorkingCopc {
 public:
  // A new, empty folder in the per-process cache directory (made when missing). A failure
  // names made_for, the file the user chose that the COPC is made for (an import's project),
  // saved into the cache directory (platform::saved_in_cache), else the folder.
  static Result<WorkingCopc> create(const std::filesystem::path& made_for = {});

  WorkingCopc(WorkingCopc&& other) noexcept;
  WorkingCopc& operator=(WorkingCopc&&) = delete;
  WorkingCopc(const WorkingCopc&) = delete;
  WorkingCopc& operator=(const WorkingCopc&) = delete;
  // Removes the folder unless it was handed out.
  ~WorkingCopc();

  const std::filesystem::path& folder() const { return folder_; }
  // "data.copc.laz" in the folder.
  std::filesystem::path file() const;

  // A failure as the user reads it, once this folder (which goes with the failure) is named in
  // it: a folder on a full disk, or one refused, as the cache directory holding it, which stays;
  // one that is gone by then (removed while a tool ran) as the point data of made_for, the file
  // the user chose, not made ready.
  std::string failure_text(const std::string& told, const std::filesystem::path& made_for) const;

  // The COPC is complete and becomes owner's: owner's earlier folder, and every folder
  // nobody holds or is still making, is removed.
  void hand_out(CopcOwner owner);

 private:
  explicit WorkingCopc(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace lumivex::commands
