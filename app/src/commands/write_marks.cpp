#include "commands/write_marks.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "commands/whole_file.hpp"
#include "lock/project_lock.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "platform/identity.hpp"
#include "platform/owner_record.hpp"

namespace lumivex::commands {
namespace fs = std::filesystem;
namespace {

// A mark holds one path and its writer's record.
constexpr std::size_t MAX_MARK = 64 << 10;
// Names of a dead process with this process's id may be left over: after this many, no
// mark is written.
constexpr int MAX_NAME_TRIES = 64;

// Where marks are written, the first folder that takes one: "writes" beside the cache folder,
// which outlives a restart of the computer, else (its disk full: the cache filled it) "writes"
// in the user's runtime folder, in memory.
std::vector<fs::path> marks_folders(const fs::path& cache) {
  std::vector<fs::path> folders{cache.parent_path() / "writes"};
  if (const auto runtime = platform::runtime_dir()) folders.push_back(*runtime / "writes");
  return folders;
}

// Writes the mark text into a new mark of this process in folder; the mark, or none.
std::optional<fs::path> write_mark_in(const fs::path& folder, const std::string& text) {
  static std::atomic<std::uint64_t> counter{0};
  if (!platform::create_folders(folder)) return std::nullopt;
  const std::uint32_t pid = platform::current_pid();
  for (int tries = 0; tries < MAX_NAME_TRIES; ++tries) {
    const fs::path mark = folder / (std::to_string(pid) + "-" + std::to_string(counter.fetch_add(1)));
    const int raw = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (raw < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    platform::UniqueFd fd(raw);
    if (platform::write_all(fd.get(), text.data(), text.size()) && fd.close()) return mark;
    ::unlink(mark.c_str());
    return std::nullopt;
  }
  return std::nullopt;
}

// "<pid>-<n>": the writer's process id.
std::optional<std::uint32_t> writer_of(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || !platform::parse_pid(name.substr(dash + 1))) return std::nullopt;
  return platform::parse_pid(name.substr(0, dash));
}

// The text of a mark: its writer's record (platform/owner_record.hpp), then the project's
// absolute path and a NUL, which no path holds, telling a whole mark from one cut short: its
// writer was stopped between creating it and writing it, or the computer before its data
// reached the disk. Marks of earlier versions begin with the writer's start time alone
// (empty when it could not be read) and a line break instead of the record.
std::string mark_text(const platform::OwnerRecord& writer, const fs::path& project) {
  std::string text = platform::record_text(writer);
  text += project.native();
  text += '\0';
  return text;
}

struct MarkText {
  std::optional<platform::OwnerRecord> writer;
  std::optional<std::uint64_t> start;
  // None for a mark cut short, unreadable or naming a relative path, which names nothing
  // that could be cleared: a relative path would be taken in this process's own folder.
  std::optional<fs::path> project;
};

MarkText read_mark(const fs::path& mark) {
  const auto text = read_whole_file(mark, MAX_MARK);
  if (!text) return {};
  const std::string_view whole = *text;
  if (whole.empty() || whole.back() != '\0') return {};
  MarkText read;
  std::size_t project_at = platform::record_length(whole);
  if (project_at != 0) {
    read.writer = platform::parse_record(whole.substr(0, project_at));
    if (!read.writer) return {};
    read.start = read.writer->start;
  } else {
    const std::size_t line_end = whole.find('\n');
    if (line_end == std::string_view::npos) return {};
    const std::string_view start_text = whole.substr(0, line_end);
    if (!start_text.empty()) {
      std::uint64_t start = 0;
      const auto [end, err] = std::from_chars(start_text.data(), start_text.data() + start_text.size(), start);
      if (err != std::errc{} || end != start_text.data() + start_text.size()) return {};
      read.start = start;
    }
    project_at = line_end + 1;
  }
  const std::string_view project = whole.substr(project_at, whole.size() - project_at - 1);
  if (project.empty() || project.front() != '/' || project.find('\0') != std::string_view::npos)
    return read;
  read.project = fs::path(project);
  return read;
}

}  // namespace

WriteMark::WriteMark(const fs::path& project) {
  const fs::path resolved = platform::resolved_path(project);
  if (!resolved.is_absolute()) return;
  const std::string text = mark_text(platform::this_process_record(), resolved);
  for (const fs::path& folder : marks_folders(platform::cache_dir())) {
    if (auto mark = write_mark_in(folder, text)) {
      mark_ = std::move(*mark);
      return;
    }
  }
}

WriteMark::~WriteMark() {
  if (!mark_.empty()) ::unlink(mark_.c_str());
}

namespace {

void sweep_marks_in(const fs::path& folder, const std::optional<platform::RunningSet>& running,
                    lock::LockRegistry& registry) {
  const lock::LockContext& ctx = registry.context();
  const platform::OwnerRecord self = platform::this_process_record();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto pid = writer_of(it->path().filename().string());
    if (!pid) continue;
    const MarkText mark = read_mark(it->path());
    // A writer of another machine or PID namespace, which shares these folders, is not
    // judged by this machine's processes: its mark stays for its own machine to sweep.
    struct stat st {};
    const auto written = ::lstat(it->path().c_str(), &st) == 0 ? std::optional<std::int64_t>(st.st_mtim.tv_sec)
                                                                : std::nullopt;
    if (mark.writer && platform::owner_state(*mark.writer, self, false, written) != platform::OwnerState::ended)
      continue;
    // A writer that runs is left alone, also when the running set lacks it (it started
    // after the set was taken): it may be between its mark and its lock take, and a sweep
    // that took the lock of its project then would refuse its save. It is looked at after
    // its mark was read, and a mark is there only once its writer runs, so no such moment
    // is left. (Taking the lock before the mark would leave one: a kill between the two
    // would leave a lock that no mark names.)
    if (ctx.runs(*pid, mark.start, *running)) continue;
    if (mark.project) {
      // This process's own mark while it clears, so that a kill in the middle leaves the
      // work to the next.
      const WriteMark clearing(*mark.project);
      if (lock::clear_abandoned_bundle(registry, *mark.project, *pid, mark.start, running) ==
          lock::Clearing::look_again)
        continue;
    }
    ::unlink(it->path().c_str());
  }
}

}  // namespace

void sweep_killed_writes(const fs::path& cache, const std::optional<platform::RunningSet>& running,
                         lock::LockRegistry& registry) {
  if (!running) return;
  for (const fs::path& folder : marks_folders(cache)) sweep_marks_in(folder, running, registry);
}

}  // namespace lumivex::commands
