#include "lock/lock_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lock/verdict.hpp"
#include "platform/file.hpp"
#include "platform/identity.hpp"
#include "platform/replacement_file.hpp"

namespace lumivex::lock {
namespace {

using platform::Failure;

constexpr std::size_t MAX_LOCK_FILE = 1 << 20;
constexpr std::string_view CANNOT_CREATE = "ロックファイルを作成できません: ";

Failure cannot_create(int err) {
  return Failure{std::string(CANNOT_CREATE) + platform::error_text(err)};
}

// "<lock path>.<pid>-<n>.tmp": a name no other writer, in this process or another, uses
// at the same time.
std::filesystem::path sibling_path(const std::filesystem::path& lock_path) {
  static std::atomic<std::uint64_t> counter{0};
  std::string suffix = ".";
  suffix += std::to_string(platform::current_pid());
  suffix += '-';
  suffix += std::to_string(counter.fetch_add(1));
  suffix += ".tmp";
  std::filesystem::path path = lock_path;
  path += suffix;
  return path;
}

// A record written beside the lock file, removed unless it was moved into place.
class SiblingFile {
 public:
  explicit SiblingFile(const std::filesystem::path& lock_path)
      : path_(sibling_path(lock_path)) {}
  SiblingFile(const SiblingFile&) = delete;
  SiblingFile& operator=(const SiblingFile&) = delete;
  ~SiblingFile() {
    if (written_) ::unlink(path_.c_str());
  }

  const std::filesystem::path& path() const { return path_; }

  Result<void> write(const std::string& text) {
    auto fd = platform::create_fresh(path_);
    if (!fd) return Failure{std::string(CANNOT_CREATE) + fd.error()};
    written_ = true;
    if (auto w = platform::write_all(fd->get(), text.data(), text.size()); !w) return w;
    if (auto s = platform::sync_file(fd->get()); !s) return s;
    return fd->close();
  }

  void moved() { written_ = false; }

 private:
  std::filesystem::path path_;
  bool written_ = false;
};

}  // namespace

std::filesystem::path lock_file_path(const std::filesystem::path& bundle) {
  std::filesystem::path p = bundle;
  p += ".lock";
  return p;
}

Result<void> write_lock_file(const std::filesystem::path& lock_path, const Holder& holder) {
  SiblingFile sibling(lock_path);
  if (auto w = sibling.write(render_holder(holder)); !w) return w;
  if (std::rename(sibling.path().c_str(), lock_path.c_str()) != 0) return cannot_create(errno);
  sibling.moved();
  return {};
}

namespace {

// Puts the whole record at path only when nothing is there: true when this call put it
// there, false when something was there already. The record is written to a sibling of
// the lock file first, which stays until the record at path is whole.
Result<bool> create_exclusively(const std::filesystem::path& lock_path,
                                const std::filesystem::path& path, const Holder& holder) {
  const std::string text = render_holder(holder);
  SiblingFile sibling(lock_path);
  if (auto w = sibling.write(text); !w) return Failure{w.error()};
  // link(2) puts the whole record in place, and only when nothing is there.
  if (::link(sibling.path().c_str(), path.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return cannot_create(errno);
  // A file system without hard links: exclusive creation, then the record. A reader that
  // finds the file cut short tells by the sibling whether its writer is at work
  // (left_cut_short).
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (raw < 0) {
    if (errno == EEXIST) return false;
    return cannot_create(errno);
  }
  platform::UniqueFd fd(raw);
  if (auto w = platform::write_all(fd.get(), text.data(), text.size()); !w)
    return Failure{w.error()};
  if (auto c = fd.close(); !c) return Failure{c.error()};
  return true;
}

constexpr std::string_view CLAIM = "claim-";

}  // namespace

Result<bool> create_lock_file(const std::filesystem::path& lock_path, const Holder& holder) {
  return create_exclusively(lock_path, lock_path, holder);
}

std::filesystem::path claim_path(const std::filesystem::path& lock_path, unsigned n) {
  std::filesystem::path p = lock_path;
  p += ".";
  p += CLAIM;
  p += std::to_string(n);
  return p;
}

Result<bool> create_claim_file(const std::filesystem::path& lock_path, unsigned n,
                               const Holder& holder) {
  return create_exclusively(lock_path, claim_path(lock_path, n), holder);
}

namespace {

// What the name of one of the lock file's siblings says of its writer: a temporary
// "<lock name>.<pid>-<digits>.tmp" names its process, and so does a ".stale" (a lock moved
// aside by the take-over of earlier versions); a claim "<lock name>.claim-<digits>" leaves
// it to the record inside.
enum class SiblingKind { temporary, moved_aside, claim };

struct LockSibling {
  SiblingKind kind;
  std::optional<std::uint32_t> writer;
};

std::optional<LockSibling> lock_sibling(std::string_view name, std::string_view lock_name) {
  if (!name.starts_with(lock_name) || name.size() <= lock_name.size() ||
      name[lock_name.size()] != '.')
    return std::nullopt;
  std::string_view rest = name.substr(lock_name.size() + 1);
  if (rest.starts_with(CLAIM)) {
    rest.remove_prefix(CLAIM.size());
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    return LockSibling{SiblingKind::claim, std::nullopt};
  }
  SiblingKind kind;
  if (rest.ends_with(".tmp")) {
    rest.remove_suffix(4);
    kind = SiblingKind::temporary;
  } else if (rest.ends_with(".stale")) {
    rest.remove_suffix(6);
    kind = SiblingKind::moved_aside;
  } else {
    return std::nullopt;
  }
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size() ||
      rest.find_first_not_of("0123456789-") != std::string_view::npos ||
      rest.find('-', dash + 1) != std::string_view::npos)
    return std::nullopt;
  const auto pid = platform::parse_pid(rest.substr(0, dash));
  if (!pid) return std::nullopt;
  return LockSibling{kind, pid};
}

// The sibling's writer: the process its name gives, else its claimant; its start time is
// the record's when the record is the writer's own (a ".stale" holds the record it took
// over).
struct SiblingWriter {
  std::uint32_t pid;
  std::optional<std::uint64_t> start;
};

SiblingWriter writer_of(const LockSibling& named, const Holder& record) {
  const std::uint32_t pid = named.writer.value_or(record.pid);
  return {pid, pid == record.pid ? record.process_start : std::nullopt};
}

bool untouched_for(std::uint64_t modified, std::uint64_t now, std::uint64_t seconds) {
  return modified <= now && now - modified > seconds;
}

// Each sibling of the lock file, with its name's reading.
template <typename Visit>
void for_each_sibling(const std::filesystem::path& lock_path, Visit visit) {
  const std::string lock_name = lock_path.filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(lock_path.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (const auto named = lock_sibling(it->path().filename().string(), lock_name))
      visit(it->path(), *named);
}

bool same_file_read(const LockFileRead& a, const LockFileRead& b) {
  return a.state == b.state && a.inode == b.inode && a.modified == b.modified &&
         a.content == b.content;
}

}  // namespace

bool writer_at_work(const std::filesystem::path& lock_path, const LockContext& ctx) {
  bool at_work = false;
  const auto now = ctx.now();
  for_each_sibling(lock_path, [&](const std::filesystem::path& path, const LockSibling& named) {
    if (at_work || named.kind != SiblingKind::temporary) return;
    const LockFileRead read = read_lock_file(path);
    // A writer writes its sibling whole before it creates the file it puts the record in.
    const auto record = record_in(read);
    if (!record) return;
    if (record->host == ctx.host) {
      const SiblingWriter writer = writer_of(named, *record);
      at_work = ctx.runs_now(writer.pid, writer.start);
    } else {
      at_work = !now || !untouched_for(read.modified, *now, LOCK_STALE_SECS);
    }
  });
  return at_work;
}

bool left_cut_short(const std::filesystem::path& path, const std::filesystem::path& lock_path,
                    const LockContext& ctx, std::optional<std::uint64_t> min_age) {
  const auto left = [&](const LockFileRead& read) {
    if (read.state != LockFileState::present || !cut_short(read.content)) return false;
    if (!min_age) return true;
    const auto now = ctx.now();
    return now && untouched_for(read.modified, *now, *min_age);
  };
  const LockFileRead before = read_lock_file(path);
  if (!left(before) || writer_at_work(lock_path, ctx)) return false;
  // A writer that was at work when the file was read and has finished since has removed
  // its sibling: the file then holds its whole record, or is another file.
  return same_file_read(before, read_lock_file(path));
}

bool remove_stale_temporaries(const std::filesystem::path& bundle, const LeftoverRule& rule,
                              const LockContext& ctx) {
  const auto lock_path = lock_file_path(bundle);
  const auto untouched = [&](const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return false;
    return rule.older_than &&
           untouched_for(static_cast<std::uint64_t>(st.st_mtim.tv_sec), rule.now, *rule.older_than);
  };
  // A writer is gone when it ran on this computer and runs no more. Another computer's
  // writer is never judged by this computer's processes, so its files, and a sibling without
  // a whole record (its writer, here or elsewhere, between creating it and writing it), are
  // left to their age; so is everything when the running processes are unknown.
  const auto gone = [&](const SiblingWriter& writer) { return !ctx.runs(writer.pid, writer.start, *rule.running); };
  const auto temp = platform::replacement_temp_path(bundle);
  const std::optional<Holder>& writer = rule.replaced;
  if (untouched(temp) ||
      (rule.running && writer && writer->host == ctx.host && gone({writer->pid, writer->process_start})))
    ::unlink(temp.c_str());
  bool waiting = false;
  for_each_sibling(lock_path, [&](const std::filesystem::path& path, const LockSibling& named) {
    if (untouched(path)) {
      ::unlink(path.c_str());
      return;
    }
    if (!rule.running) {
      waiting = true;
      return;
    }
    const auto record = record_in(read_lock_file(path));
    if (record && record->host == ctx.host) {
      if (gone(writer_of(named, *record))) ::unlink(path.c_str());
    } else if (!record && named.kind == SiblingKind::claim &&
               left_cut_short(path, lock_path, ctx, std::nullopt)) {
      ::unlink(path.c_str());
    } else {
      waiting = true;
    }
  });
  return waiting;
}

LockFileRead read_lock_file(const std::filesystem::path& lock_path) {
  // Never blocking on a FIFO, never through a link: a link (dangling or not) where the
  // lock file belongs cannot be taken exclusively, so it is a broken lock.
  const int raw = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (raw < 0) {
    // No lock file can have a name the file system cannot hold.
    const bool missing = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
    return {missing ? LockFileState::missing : LockFileState::unreadable, {}};
  }
  platform::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > MAX_LOCK_FILE)
    return {LockFileState::unreadable, {}};
  LockFileRead read{LockFileState::present,
                    std::string(static_cast<std::size_t>(st.st_size), '\0'),
                    st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0,
                    static_cast<std::uint64_t>(st.st_ino)};
  auto got = platform::pread_some(raw, read.content.data(), read.content.size(), 0);
  if (!got) return {LockFileState::unreadable, {}};
  read.content.resize(*got);
  return read;
}

std::optional<Holder> record_in(const LockFileRead& read) {
  return read.state == LockFileState::present ? parse_holder(read.content) : std::nullopt;
}

}  // namespace lumivex::lock
