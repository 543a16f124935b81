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

// The folder synced, so that a rename in it is durable: 0, or why not.
int sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

Result<Replaced> ReplacementFile::commit() {
  auto failed = [this](std::string text) {
    discard();
    return Failure{std::move(text)};
  };
  if (auto synced = sync_file(fd_.get(), dest_); !synced) return failed(synced.error());
  if (auto closed = fd_.close(dest_); !closed) return failed(closed.error());
  // The rename would put a file in place of a folder, FIFO or device (as root, of /dev/null).
  if (auto place = replaceable(dest_); !place) return failed(place.error());
  if (std::rename(temp_.c_str(), dest_.c_str()) != 0)
    return failed(file_error(errno, dest_, FileAction::replace));
  pending_ = false;
  // The new content is safe; only the directory entry may still be in the cache.
  const std::filesystem::path folder = dest_.has_parent_path() ? dest_.parent_path() : ".";
  const int err = sync_folder(folder);
  if (err == 0) return Replaced{};
  return Replaced{"「" + dest_.string() + "」を保存しましたが、フォルダー「" + folder.string() +
                  "」の変更をディスクに書き込めませんでした（" + error_text(err) +
                  "）。電源が切れると、保存する前のファイルに戻ることがあります"};
}

}  // namespace lumivex::platform
