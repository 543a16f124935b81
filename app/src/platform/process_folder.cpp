#include "platform/process_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/remove_tree.hpp"
#include "platform/running.hpp"

namespace lumivex::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t SUFFIX_DIGITS = 16;
// A record is a few lines; anything longer is none.
constexpr std::size_t MAX_RECORD = 4096;
// How long a claim or a hold waits for a record's lock: a clean-up's look holds it for a
// moment, its removal of a folder as long as the removal takes.
constexpr auto LOCK_WAIT = std::chrono::seconds(10);

struct Claim {
  std::mutex mutex;
  fs::path cache;
  fs::path folder;
  UniqueFd lock;
  bool made = false;
  OwnerKind kind = OwnerKind::command_line;
};

Claim& claim() {
  static Claim c;
  return c;
}

std::uint64_t random_suffix() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  // Without the kernel's randomness: the clock, which the exclusive mkdir backs.
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

fs::path fresh_name(const fs::path& cache) {
  char suffix[SUFFIX_DIGITS + 1];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random_suffix()));
  return cache / (std::to_string(::getpid()) + "-" + suffix);
}

// Takes the lock of a record shared, waiting while another holds it alone (a clean-up's
// look); whether it was taken. A file system without locks refuses it at once.
bool lock_shared(int fd) {
  const auto until = std::chrono::steady_clock::now() + LOCK_WAIT;
  auto pause = std::chrono::microseconds(100);
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  return true;
}

// Makes the folder (or takes it as this process's earlier attempt left it), then its
// record, created exclusively and locked before it is written, so that no look finds it
// free and recorded while its owner runs. Whether the folder is claimed.
bool make_claim(Claim& c) {
  std::error_code ec;
  fs::create_directories(c.cache, ec);
  if (::mkdir(c.folder.c_str(), 0700) != 0) {
    struct stat st {};
    if (errno != EEXIST || ::lstat(c.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  const fs::path owner = c.folder / OWNER_FILE;
  auto fd = create_exclusive(owner, O_RDWR);
  if (!fd) return false;
  // A file system without locks leaves the record alone to tell: the record says so.
  OwnerRecord record = this_process_record();
  record.holds_lock = lock_shared(fd->get());
  record.kind = c.kind;
  const std::string text = record_text(record);
  if (!write_all(fd->get(), text.data(), text.size())) {
    ::unlink(owner.c_str());
    return false;
  }
  c.lock = std::move(*fd);
  return true;
}

Claim& claim_in(const fs::path& cache) {
  Claim& c = claim();
  if (c.cache != cache || c.folder.empty()) {
    c.lock = UniqueFd();
    c.cache = cache;
    c.folder = fresh_name(cache);
    c.made = false;
  }
  return c;
}

}  // namespace

void set_owner_kind(OwnerKind kind) {
  Claim& c = claim();
  const std::lock_guard lock(c.mutex);
  c.kind = kind;
}

bool is_process_folder_name(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != SUFFIX_DIGITS) return false;
  const std::string_view pid = name.substr(0, dash);
  if (!parse_pid(pid) || pid.front() == '+' || (pid.size() > 1 && pid.front() == '0')) return false;
  for (const char c : name.substr(dash + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

fs::path claimed_folder(const fs::path& cache) {
  Claim& c = claim();
  const std::lock_guard lock(c.mutex);
  claim_in(cache);
  if (!c.made) c.made = make_claim(c);
  return c.folder;
}

bool is_claimed_folder(const fs::path& folder) {
  Claim& c = claim();
  const std::lock_guard lock(c.mutex);
  return !c.folder.empty() && c.folder == folder;
}

void remove_claimed_folder() {
  Claim& c = claim();
  const std::lock_guard lock(c.mutex);
  if (c.folder.empty()) return;
  (void)remove_tree(c.folder);
  c.lock = UniqueFd();
  c.made = false;
  c.folder.clear();
}

namespace {

// The process folder of root that path (both absolute and lexically normal) lies in.
std::optional<fs::path> process_folder_under(const fs::path& path, const fs::path& root) {
  const fs::path inside = path.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  const fs::path name = *inside.begin();
  if (!is_process_folder_name(name.native())) return std::nullopt;
  return root / name;
}

}  // namespace

std::optional<fs::path> process_folder_of(const fs::path& path, const fs::path& cache) {
  std::error_code ec;
  const fs::path plain = fs::absolute(path, ec).lexically_normal();
  const fs::path plain_cache = fs::absolute(cache, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (auto folder = process_folder_under(plain, plain_cache)) return folder;
  // Through links: the paths they lead to.
  const fs::path real = fs::weakly_canonical(plain, ec);
  if (ec) return std::nullopt;
  const fs::path real_cache = fs::weakly_canonical(plain_cache, ec);
  if (ec) return std::nullopt;
  return process_folder_under(real, real_cache);
}

FolderHold::FolderHold(const fs::path& folder) {
  const fs::path owner = folder / OWNER_FILE;
  const int raw = ::open(owner.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return;
  UniqueFd fd(raw);
  struct stat held {}, now {};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || !lock_shared(fd.get())) return;
  // A clean-up that held it alone meanwhile may have removed the folder.
  if (::lstat(owner.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) return;
  lock_ = std::move(fd);
}

FolderLook look_into(const fs::path& folder) {
  FolderLook look;
  // Opened for writing: NFS takes a whole-file lock only on a file open for writing.
  const int raw = ::open((folder / OWNER_FILE).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    if (errno != ENOENT) look.owner = FolderLook::Owner::unreadable;
    return look;
  }
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    look.owner = FolderLook::Owner::unreadable;
    return look;
  }
  look.written = st.st_mtim.tv_sec;
  look.locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  if (!look.locked && errno == EWOULDBLOCK) {
    look.owner = FolderLook::Owner::holds_lock;
    return look;
  }
  char text[MAX_RECORD];
  const auto got = pread_some(fd.get(), text, sizeof text, 0);
  if (!got) {
    look.owner = FolderLook::Owner::unreadable;
    return look;
  }
  look.lock = std::move(fd);
  if (*got < sizeof text) look.record = parse_record(std::string_view(text, *got));
  if (look.record) look.owner = FolderLook::Owner::recorded;
  return look;
}

}  // namespace lumivex::platform
