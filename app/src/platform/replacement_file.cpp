/*
 * Writes a file's new content beside it and swaps it in by rename. create opens the temporary, the
 * caller writes through fd(), and commit flushes, closes and renames in that order. pending_ marks
 * the temporary as still this object's to delete: discard, run by a failed commit and by the
 * destructor, acts only while it is set.
 */
#include "platform/replacement_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivex::platform {

std::filesystem::path replacement_temp_path(const std::filesystem::path& dest) {
  std::filesystem::path temp = dest;
  temp += ".tmp";
  return temp;
}

Result<ReplacementFile> ReplacementFile::create(const std::filesystem::path& dest) {
  std::filesystem::path temp = replacement_temp_path(dest);
  auto fd = create_fresh(temp, O_WRONLY, dest);
  if (!fd) return Failure{fd.error()};
  return ReplacementFile(dest, std::move(temp), std::move(*fd));
}

ReplacementFile::ReplacementFile(std::filesystem::path dest, std::filesystem::path temp,
                                 UniqueFd fd)
    : dest_(std::move(dest)), temp_(std::move(temp)), fd_(std::move(fd)) {}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : dest_(std::move(other.dest_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      pending_(other.pending_) {
  // Otherwise the moved-from object's destructor would unlink the temporary that the new object is
  // writing.
  other.pending_ = false;
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() {
  if (!pending_) return;
  pending_ = false;
  fd_ = UniqueFd();
  ::unlink(temp_.c_str());
}

namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
  // A bare "site.pcproj" has no parent path, and an empty path cannot be opened, so its folder is
  // given as ".".
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::string saved_but_folder_unsynced(const std::filesystem::path& dest, int err, std::string_view done) {
  return "「" + dest.string() + "」を" + std::string(done) + "が、フォルダー「" + folder_of(dest).string() +
         "」の変更をディスクに書き込めませんでした（" + error_text(err) + "）";
}

Result<Replaced> ReplacementFile::commit() {
  auto failed = [this](std::string text) {
    discard();
    return Failure{std::move(text)};
  };
  // Synced before the rename, or a power cut could leave dest's name on content that never reached
  // the disk.
  if (auto synced = sync_file(fd_.get(), dest_); !synced) return failed(synced.error());
  if (auto closed = fd_.close(dest_); !closed) return failed(closed.error());
  // The rename would put a file in place of a folder, FIFO or device (as root, of /dev/null).
  if (auto place = replaceable(dest_); !place) return failed(place.error());
  if (std::rename(temp_.c_str(), dest_.c_str()) != 0)
    return failed(file_error(errno, dest_, FileAction::replace));
  // The temporary's name is gone after the rename, so the destructor has nothing left to unlink.
  pending_ = false;
  // The new content is safe; only the directory entry may still be in the cache.
  const int err = sync_folder(folder_of(dest_));
  if (err == 0) return Replaced{};
  return Replaced{saved_but_folder_unsynced(dest_, err) + "。電源が切れると、保存する前のファイルに戻ることがあります"};
}

}  // namespace lumivex::platform
