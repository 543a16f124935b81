/*
 * Writes one small file per import, holding the project's resolved path, and later uses the files
 * left by dead processes to decide which lock files to unlink. The constructor creates the file
 * and the destructor unlinks it, so a mark outlives its import when the process ends without
 * running destructors. The sweep goes from process folder to mark, to project path, to lock file.
 */
#include "commands/import_marks.hpp"

#include <atomic>
#include <string>
#include <system_error>
#include <unistd.h>

#include "commands/whole_file.hpp"
#include "lock/holder.hpp"
#include "lock/lock_file.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"

namespace lumivex::commands {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view MARKS_FOLDER = "imports";
// A mark holds one path.
constexpr std::size_t MAX_MARK = 64 << 10;

// The lock of a project that an import of process pid took and never gave back.
void remove_abandoned_lock(const fs::path& project, std::uint32_t pid, std::string_view host) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the project path counts as present
  // and its lock stays. Any status other than not_found keeps the lock too.
  if (fs::symlink_status(project, ec).type() != fs::file_type::not_found) return;
  const fs::path lock_path = lock::lock_file_path(project);
  const lock::LockFileRead read = lock::read_lock_file(lock_path);
  if (read.state != lock::LockFileState::present) return;
  const auto holder = lock::parse_holder(read.content);
  // Host and pid must both match, since another process or computer may have taken the lock after
  // the marked one died.
  if (holder && holder->host == host && holder->pid == pid) ::unlink(lock_path.c_str());
}

}  // namespace

ImportMark::ImportMark(const fs::path& project) {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path folder = platform::process_temp_dir() / MARKS_FOLDER;
  if (!platform::create_folders(folder)) return;
  const fs::path mark = folder / std::to_string(counter.fetch_add(1));
  auto fd = platform::create_fresh(mark);
  if (!fd) return;
  const std::string text = platform::resolved_path(project).string();
  // mark_ is set only after both write and close succeed; otherwise it stays empty, the partial
  // file goes at once and the destructor has nothing to do.
  if (platform::write_all(fd->get(), text.data(), text.size()) && fd->close())
    mark_ = mark;
  else
    ::unlink(mark.c_str());
}

ImportMark::~ImportMark() {
  if (!mark_.empty()) ::unlink(mark_.c_str());
}

void sweep_abandoned_imports(const fs::path& cache, const std::optional<platform::RunningSet>& running,
                             std::string_view host) {
  if (!running) return;
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto pid = platform::parse_pid(it->path().filename().string());
    if (!pid || running->contains(*pid)) continue;
    std::error_code marks_ec;
    fs::directory_iterator mark(it->path() / MARKS_FOLDER, marks_ec);
    for (; !marks_ec && mark != fs::directory_iterator(); mark.increment(marks_ec)) {
      // A mark that cannot be read within MAX_MARK names no project, so no lock is touched, but
      // the mark itself is still unlinked.
      if (auto project = read_whole_file(mark->path(), MAX_MARK)) remove_abandoned_lock(*project, *pid, host);
      ::unlink(mark->path().c_str());
    }
  }
}

}  // namespace lumivex::commands
