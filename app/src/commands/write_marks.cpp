#include "commands/write_marks.hpp"

#include <atomic>
#include <string>
#include <system_error>
#include <unistd.h>

#include "commands/whole_file.hpp"
#include "lock/project_lock.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"

namespace lumivex::commands {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view MARKS_FOLDER = "writes";
// A mark holds one path.
constexpr std::size_t MAX_MARK = 64 << 10;

}  // namespace

WriteMark::WriteMark(const fs::path& project) {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path folder = platform::process_temp_dir() / MARKS_FOLDER;
  if (!platform::create_folders(folder)) return;
  const fs::path mark = folder / std::to_string(counter.fetch_add(1));
  auto fd = platform::create_fresh(mark);
  if (!fd) return;
  const std::string text = platform::resolved_path(project).string();
  if (platform::write_all(fd->get(), text.data(), text.size()) && fd->close())
    mark_ = mark;
  else
    ::unlink(mark.c_str());
}

WriteMark::~WriteMark() {
  if (!mark_.empty()) ::unlink(mark_.c_str());
}

void sweep_killed_writes(const fs::path& cache, const std::optional<platform::RunningSet>& running,
                         lock::LockRegistry& registry) {
  if (!running) return;
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto pid = platform::parse_pid(it->path().filename().string());
    if (!pid || running->contains(*pid)) continue;
    const fs::path marks = it->path() / MARKS_FOLDER;
    std::error_code marks_ec;
    fs::directory_iterator mark(marks, marks_ec);
    for (; !marks_ec && mark != fs::directory_iterator(); mark.increment(marks_ec)) {
      if (auto project = read_whole_file(mark->path(), MAX_MARK)) {
        // This process's own mark, so that a kill in the middle leaves the work to the next.
        const WriteMark clearing(*project);
        lock::clear_abandoned_bundle(registry, *project, *pid, running);
      }
      ::unlink(mark->path().c_str());
    }
    ::rmdir(marks.c_str());
  }
}

}  // namespace lumivex::commands
