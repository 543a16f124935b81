#include "lock/lock_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// "<lock path>.<pid>-<n><ending>": a name no other writer, in this process or another,
// uses at the same time.
std::filesystem::path sibling_path(const std::filesystem::path& lock_path, const char* ending) {
  static std::atomic<std::uint64_t> counter{0};
  std::string suffix = ".";
  suffix += std::to_string(platform::current_pid());
  suffix += '-';
  suffix += std::to_string(counter.fetch_add(1));
  suffix += ending;
  std::filesystem::path path = lock_path;
  path += suffix;
  return path;
}

// A record written beside the lock file, removed unless it was moved into place.
class SiblingFile {
 public:
  explicit SiblingFile(const std::filesystem::path& lock_path)
      : path_(sibling_path(lock_path, ".tmp")) {}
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

Result<bool> create_lock_file(const std::filesystem::path& lock_path, const Holder& holder) {
  const std::string text = render_holder(holder);
  SiblingFile sibling(lock_path);
  if (auto w = sibling.write(text); !w) return Failure{w.error()};
  // link(2) puts the whole record in place, and only when no lock file is there.
  if (::link(sibling.path().c_str(), lock_path.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return cannot_create(errno);
  // A file system without hard links: exclusive creation, then the record.
  const int raw = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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

Result<bool> take_over_lock_file(const std::filesystem::path& lock_path, const Holder& judged,
                                 const Holder& holder) {
  const std::filesystem::path aside = sibling_path(lock_path, ".stale");
  if (std::rename(lock_path.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return false;  // taken away by someone else
    return cannot_create(errno);
  }
  const LockFileRead moved = read_lock_file(aside);
  const auto found = moved.state == LockFileState::present ? parse_holder(moved.content)
                                                           : std::nullopt;
  if (found != judged) {
    // Another instance's new lock was moved aside: put it back unless a third one
    // created a lock meanwhile.
    (void)::link(aside.c_str(), lock_path.c_str());
    ::unlink(aside.c_str());
    return false;
  }
  auto created = create_lock_file(lock_path, holder);
  ::unlink(aside.c_str());
  return created;
}

namespace {

// The writer's process id when name is "<lock name>.<pid>-<digits><ending>" for ".tmp"
// and ".stale".
std::optional<std::uint32_t> lock_sibling_pid(std::string_view name, std::string_view lock_name) {
  if (!name.starts_with(lock_name) || name.size() <= lock_name.size() ||
      name[lock_name.size()] != '.')
    return std::nullopt;
  std::string_view rest = name.substr(lock_name.size() + 1);
  if (rest.ends_with(".tmp"))
    rest.remove_suffix(4);
  else if (rest.ends_with(".stale"))
    rest.remove_suffix(6);
  else
    return std::nullopt;
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size() ||
      rest.find_first_not_of("0123456789-") != std::string_view::npos ||
      rest.find('-', dash + 1) != std::string_view::npos)
    return std::nullopt;
  return platform::parse_pid(rest.substr(0, dash));
}

// A sibling's writer is gone when it ran on this computer and runs no more. A ".tmp"
// holds its writer's record, a ".stale" the record it took over, which was of this
// computer too. Another computer's writer is never judged by this computer's processes,
// so one without a whole record (its writer, here or elsewhere, between creating it and
// writing it) is left to its age.
bool writer_gone(const std::filesystem::path& sibling, std::uint32_t pid, const LeftoverRule& rule) {
  if (!rule.running || rule.running->contains(pid)) return false;
  const LockFileRead read = read_lock_file(sibling);
  if (read.state != LockFileState::present) return false;
  const auto holder = parse_holder(read.content);
  return holder && holder->host == rule.host;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& bundle, const LeftoverRule& rule) {
  const std::string temp_name = platform::replacement_temp_path(bundle).filename().string();
  const std::string lock_name = lock_file_path(bundle).filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(bundle.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = lock_sibling_pid(name, lock_name);
    if (name != temp_name && !pid) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
    const auto touched = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    const bool untouched =
        rule.older_than && touched <= rule.now && rule.now - touched > *rule.older_than;
    if (untouched || (pid && writer_gone(it->path(), *pid, rule))) ::unlink(it->path().c_str());
  }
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
                    st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0};
  auto got = platform::pread_some(raw, read.content.data(), read.content.size(), 0);
  if (!got) return {LockFileState::unreadable, {}};
  read.content.resize(*got);
  return read;
}

}  // namespace lumivex::lock
