#include "commands/working_copc.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "bundle/layout.hpp"
#include "commands/path_text.hpp"
#include "platform/error_text.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "platform/remove_tree.hpp"

namespace lumivex::commands {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view FOLDER_PREFIX = "copc-";

// What this process holds in its cache directory: the folder each owner handed out last,
// and the folders being made.
struct Holdings {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::array<std::optional<fs::path>, 3> held;
  std::set<fs::path> making;
};

Holdings& holdings() {
  static Holdings h;
  return h;
}

bool is_held(const Holdings& h, const fs::path& folder) {
  for (const auto& held : h.held)
    if (held && *held == folder) return true;
  return h.making.contains(folder);
}

// The working-COPC folders of dir that no owner holds and nobody is making; called with
// the mutex held.
std::vector<fs::path> unheld_folders(const Holdings& h, const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().starts_with(FOLDER_PREFIX) && !is_held(h, it->path()))
      found.push_back(it->path());
  }
  return found;
}

}  // namespace

Result<WorkingCopc> WorkingCopc::create(const fs::path& made_for) {
  const auto cache = platform::process_temp_dir();
  if (!cache) return Failure{cache.error()};
  const fs::path& dir = *cache;
  const fs::path saved_as = made_for.empty() ? fs::path() : platform::saved_in_cache(dir, made_for);
  if (auto made = platform::create_folders(dir, saved_as); !made) return Failure{made.error()};
  std::error_code ec;
  Holdings& h = holdings();
  const std::lock_guard lock(h.mutex);
  for (;;) {
    const fs::path folder = dir / (std::string(FOLDER_PREFIX) + std::to_string(h.next++));
    // Never a folder that is there already: a leftover is swept at the next hand-out.
    if (fs::create_directory(folder, ec)) {
      h.making.insert(folder);
      return WorkingCopc(folder);
    }
    if (ec && ec != std::errc::file_exists)
      return Failure{platform::creation_error(ec.value(), folder, saved_as)};
  }
}

WorkingCopc::WorkingCopc(WorkingCopc&& other) noexcept : folder_(std::move(other.folder_)) {
  other.folder_.clear();
}

WorkingCopc::~WorkingCopc() {
  if (folder_.empty()) return;
  Holdings& h = holdings();
  {
    const std::lock_guard lock(h.mutex);
    h.making.erase(folder_);
  }
  (void)platform::remove_tree(folder_);
}

fs::path WorkingCopc::file() const { return folder_ / bundle::COPC_MEMBER; }

std::string WorkingCopc::failure_text(const std::string& told, const fs::path& made_for) const {
  const std::string cache = folder_.parent_path().string();
  auto renamed = folder_renamed(told, folder_.string(), cache);
  if (!renamed) return told;
  std::error_code ec;
  if (!fs::is_directory(folder_, ec))
    return "作業用のフォルダー「" + cache + "」の中身が途中で消されたため、「" + made_for.string() +
           "」の点群データを用意できません";
  return *renamed;
}

void WorkingCopc::hand_out(CopcOwner owner) {
  Holdings& h = holdings();
  std::vector<fs::path> unheld;
  {
    const std::lock_guard lock(h.mutex);
    h.making.erase(folder_);
    h.held[static_cast<std::size_t>(owner)] = folder_;
    unheld = unheld_folders(h, folder_.parent_path());
  }
  // A tool still reading a removed file keeps it open; only new opens fail.
  for (const fs::path& folder : unheld) (void)platform::remove_tree(folder);
  folder_.clear();
}

}  // namespace lumivex::commands
