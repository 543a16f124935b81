/*
 * Turns errno values into Japanese phrases for the user. error_text gives the bare reason, and
 * file_error joins it to the quoted path and the failed action, unless a write met a full disk,
 * which gets its own message. creation_error and fd_error only choose which path and action
 * file_error is given. What is known only by descriptor gets its path back through /proc/self/fd,
 * so the descriptor must still be open at the call.
 */
#include "platform/error_text.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

#include "platform/file_size_limit.hpp"

namespace lumivex::platform {
namespace {

// Less room than this on a file system that answered a write with EIO: it was full.
constexpr unsigned long long FULL_BELOW = 16ull << 20;

// ENOSPC and EDQUOT settle it alone; EIO is ambiguous and needs a look at the free space. With
// 4096-byte fragments, 4095 available ones are just under FULL_BELOW and count as full, while 4096
// make exactly 16 MiB and do not.
bool disk_full(int err, const std::filesystem::path& folder) {
  if (err == ENOSPC || err == EDQUOT) return true;
  if (err != EIO) return false;
  struct statvfs fs {};
  // When the file system cannot be queried, EIO stays an ordinary read or write failure.
  if (::statvfs(folder.c_str(), &fs) != 0) return false;
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < FULL_BELOW;
}

// A size as the user sets it: whole MiB or KiB where it is one, else bytes (B).
std::string size_text(unsigned long long bytes) {
  // The lower bound keeps 0, which divides evenly too, from reading "0 MiB". 2097152 gives "2
  // MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 B".
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1ull << 10) && bytes % (1ull << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

// EFBIG: the process's file-size limit (ulimit -f) where one is set, else the most the
// file system takes in one file.
std::string too_large_text() {
  if (const auto limit = file_size_limit())
    return "このセッションのファイルサイズの上限 " + size_text(*limit) + " を超えます";
  return "ファイルシステムが扱えるファイルの大きさを超えます";
}

std::string quoted(const std::filesystem::path& path) { return "「" + path.string() + "」"; }

// The folder a path lies in: its parent, or the current folder for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  // A bare "site.pcproj" has an empty parent, which statvfs could not look up and a message could
  // not show.
  const auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::string error_text(int err) {
  switch (err) {
    case ENOENT: return "ファイルまたはフォルダーがありません";
    case ENOTDIR: return "途中の名前がフォルダーではありません";
    case EACCES:
    case EPERM: return "アクセスが許可されていません";
    case EROFS: return "読み取り専用の場所です";
    case ENOSPC:
    case EDQUOT: return "ディスクがいっぱいです";
    case EIO: return "ディスクの読み書きに失敗しました";
    case EEXIST: return "同じ名前のものが既にあります";
    case EISDIR: return "フォルダーです";
    case ENAMETOOLONG: return "名前が長すぎます";
    case ELOOP: return "リンクをたどれません";
    case EMFILE:
    case ENFILE: return "開いているファイルが多すぎます";
    case ENOMEM: return "メモリが足りません";
    case EFBIG: return too_large_text();
    case EOVERFLOW: return "ファイルが大きすぎます";
    case EXDEV: return "別のディスクへは移せません";
    case EBUSY:
    case ETXTBSY: return "使用中です";
    case ENOTEMPTY: return "フォルダーが空ではありません";
    case ENXIO:
    case ENODEV: return "装置がありません";
    case EAGAIN: return "一時的に使えません";
    case EINVAL: return "この場所ではできない操作です";
    case ESTALE: return "ネットワーク上のファイルが見えなくなりました";
    case ENOEXEC: return "実行できる形式のファイルではありません";
    default: return "システムのエラーです（番号 " + std::to_string(err) + "）";
  }
}

// mode is a whole st_mode: the S_IS macros test only its type bits, so permission bits may stay
// in.
std::string not_regular_file(const std::filesystem::path& path, unsigned mode) {
  const char* what = S_ISDIR(mode)                    ? "フォルダーです"
                     : S_ISFIFO(mode)                 ? "名前付きパイプです"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "装置です"
                     : S_ISSOCK(mode)                 ? "ソケットです"
                                                      : "特殊なファイルです";
  return quoted(path) + "は通常のファイルではありません（" + what + "）";
}

std::string file_error(int err, const std::filesystem::path& path, FileAction action) {
  // Only actions that need room may be blamed on a full disk; an EIO while reading stays a read
  // error however little space is left.
  const bool writes = action == FileAction::create || action == FileAction::write ||
                      action == FileAction::replace || action == FileAction::save;
  // A folder that is being made is judged by the disk of the folder it goes into.
  const std::filesystem::path folder = folder_of(path);
  if (writes && disk_full(err, folder)) return "ディスクがいっぱいです（フォルダー" + quoted(folder) + "）";
  const std::string why = "（" + error_text(err) + "）";
  switch (action) {
    case FileAction::open: return quoted(path) + "を開けません" + why;
    case FileAction::create:
      return "フォルダー" + quoted(folder) + "に" + quoted(path.filename()) + "を作れません" + why;
    case FileAction::read: return quoted(path) + "を読めません" + why;
    case FileAction::write: return quoted(path) + "に書き込めません" + why;
    case FileAction::inspect: return quoted(path) + "を調べられません" + why;
    case FileAction::replace: return quoted(path) + "を置き換えられません" + why;
    case FileAction::save:
      return "フォルダー" + quoted(folder) + "に" + quoted(path.filename()) + "を保存できません" + why;
  }
  // Every FileAction returns above, so only a value outside the enumeration gets here.
  return error_text(err);
}

std::optional<std::filesystem::path> fd_path(int fd) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // A pipe's link reads like "pipe:[4711]", which is not absolute, and Linux appends " (deleted)"
  // to the path of a removed file. Neither is a name the user could look up.
  if (ec || !path.is_absolute() || path.string().ends_with(" (deleted)")) return std::nullopt;
  return path;
}

std::string ended_early(int fd) {
  const auto path = fd_path(fd);
  return (path ? quoted(*path) + "が" : std::string("ファイルが")) + "途中で終わっています";
}

// With saved_as given, path is dropped altogether: the message names the user's file, and the disk
// checked for room is that of its folder.
std::string creation_error(int err, const std::filesystem::path& path, const std::filesystem::path& saved_as) {
  return saved_as.empty() ? file_error(err, path, FileAction::create) : file_error(err, saved_as, FileAction::save);
}

// err arrives by value, so the /proc lookup may change errno without altering the reason reported.
std::string fd_error(int err, int fd, FileAction action, const std::filesystem::path& saved_as) {
  // Tested before the lookup, so a temporary's own name cannot reach the message; action is then
  // ignored.
  if (!saved_as.empty()) return file_error(err, saved_as, FileAction::save);
  const auto path = fd_path(fd);
  return path ? file_error(err, *path, action) : error_text(err);
}

}  // namespace lumivex::platform
