#include "platform/file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lumivex::platform {
namespace {

// A copy read and written where the kernel will not copy.
constexpr std::size_t COPY_BUFFER = 1 << 20;

// What sendfile(2) answers where either file system cannot pass pages on (some network and
// FUSE mounts): the bytes are then read and written instead.
bool kernel_copy_refused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Up to n bytes of from at offset written to to at its position; fewer only at the end of from.
Result<std::size_t> copy_through_buffer(int to, int from, std::uint64_t offset, std::size_t n,
                                        const std::filesystem::path& saved_as) {
  std::vector<char> buffer(std::min(n, COPY_BUFFER));
  std::size_t copied = 0;
  while (copied < n) {
    auto got = pread_some(from, buffer.data(), std::min(buffer.size(), n - copied), offset + copied);
    if (!got) return Failure{got.error()};
    if (*got == 0) break;
    if (auto w = write_all(to, buffer.data(), *got, saved_as); !w) return Failure{w.error()};
    copied += *got;
  }
  return copied;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<void> UniqueFd::close(const std::filesystem::path& saved_as) {
  const int fd = release();
  if (fd < 0) return {};
  // A write the system deferred can fail only now (a full disk behind a network share):
  // the file is named while its descriptor still stands for it.
  const auto path = fd_path(fd);
  if (::close(fd) == 0 || errno == EINTR) return {};
  const int err = errno;
  if (!saved_as.empty()) return Failure{file_error(err, saved_as, FileAction::save)};
  return Failure{path ? file_error(err, *path, FileAction::write) : error_text(err)};
}

Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, unsigned mode,
                           const std::filesystem::path& saved_as) {
  // The system would read the path only up to the NUL: another file than the one named.
  if (path.native().find('\0') != std::string::npos)
    return Failure{"パスに NUL 文字が含まれています"};
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return Failure{(flags & O_CREAT) || !saved_as.empty() ? creation_error(errno, path, saved_as)
                                                          : file_error(errno, path, FileAction::open)};
  return UniqueFd(fd);
}

Result<UniqueFd> open_regular(const std::filesystem::path& path, int flags) {
  auto fd = open_file(path, flags | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Failure{file_error(errno, path, FileAction::inspect)};
  if (!S_ISREG(st.st_mode)) return Failure{not_regular_file(path, st.st_mode)};
  // Reads and writes of a regular file never block anyway; the flag only kept open(2)
  // from waiting.
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<UniqueFd> create_exclusive(const std::filesystem::path& path, int flags,
                                  const std::filesystem::path& saved_as) {
  return open_file(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0644, saved_as);
}

Result<UniqueFd> create_fresh(const std::filesystem::path& path, int flags,
                              const std::filesystem::path& saved_as) {
  auto fd = create_exclusive(path, flags, saved_as);
  if (fd) return fd;
  // A folder at the name is in the way itself; any other refusal is the folder's.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Failure{errno == EISDIR ? file_error(errno, path, FileAction::create)
                                   : creation_error(errno, path, saved_as)};
  return create_exclusive(path, flags, saved_as);
}

Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failure{fd_error(errno, fd, FileAction::inspect)};
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> write_all(int fd, const void* data, std::size_t n, const std::filesystem::path& saved_as) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Failure{fd_error(errno, fd, FileAction::write, saved_as)};
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<void> pwrite_all(int fd, const void* data, std::size_t n, std::uint64_t offset,
                        const std::filesystem::path& saved_as) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Failure{fd_error(errno, fd, FileAction::write, saved_as)};
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return {};
}

Result<std::size_t> pread_some(int fd, void* data, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Failure{fd_error(errno, fd, FileAction::read)};
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Result<std::size_t> send_file(int to, int from, std::uint64_t offset, std::size_t n,
                              const std::filesystem::path& saved_as) {
  std::size_t sent = 0;
  while (sent < n) {
    auto at = static_cast<off_t>(offset + sent);
    const ssize_t s = ::sendfile(to, from, &at, n - sent);
    if (s < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (kernel_copy_refused(err)) {
        auto rest = copy_through_buffer(to, from, offset + sent, n - sent, saved_as);
        if (!rest) return rest;
        return sent + *rest;
      }
      // One error number for both ends: the source is named when it fails a read of its own.
      char probe = 0;
      if (auto read = pread_some(from, &probe, 1, offset + sent); !read) return Failure{read.error()};
      return Failure{fd_error(err, to, FileAction::write, saved_as)};
    }
    if (s == 0) break;
    sent += static_cast<std::size_t>(s);
  }
  return sent;
}

Result<void> pread_exact(int fd, void* data, std::size_t n, std::uint64_t offset) {
  auto got = pread_some(fd, data, n, offset);
  if (!got) return Failure{got.error()};
  if (*got != n) return Failure{ended_early(fd)};
  return {};
}

Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::filesystem::path& saved_as) {
  auto source = open_regular(from, O_RDONLY);
  if (!source) return Failure{source.error()};
  auto target = open_file(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644, saved_as);
  if (!target) return Failure{target.error()};
  Result<void> copied;
  for (std::uint64_t done = 0;;) {
    auto sent = send_file(target->get(), source->get(), done, COPY_PIECE, saved_as);
    if (!sent) {
      copied = Failure{sent.error()};
      break;
    }
    if (*sent == 0) break;
    done += *sent;
  }
  if (copied) copied = target->close(saved_as);
  if (!copied) ::unlink(to.c_str());
  return copied;
}

Result<void> create_folders(const std::filesystem::path& folder, const std::filesystem::path& saved_as) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) return {};
  // The first folder of the path that is not there is the one that could not be made, in a
  // folder that is there (a home folder that is read-only: its ".cache").
  std::filesystem::path first_missing = folder;
  std::error_code there;
  while (!first_missing.parent_path().empty() && first_missing.parent_path() != first_missing &&
         !std::filesystem::exists(first_missing.parent_path(), there))
    first_missing = first_missing.parent_path();
  return Failure{creation_error(ec.value(), first_missing, saved_as)};
}

Result<void> sync_file(int fd, const std::filesystem::path& saved_as) {
  if (::fsync(fd) != 0) return Failure{fd_error(errno, fd, FileAction::write, saved_as)};
  return {};
}

int sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace lumivex::platform

namespace lumivex::platform {

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) resolved = std::filesystem::absolute(path, ec);
  if (ec) resolved = path;
  return resolved.lexically_normal();
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  std::error_code ea, eb;
  const auto ca = std::filesystem::weakly_canonical(a, ea), cb = std::filesystem::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

Result<std::uint64_t> path_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failure{file_error(errno, path, FileAction::inspect)};
  if (!S_ISREG(st.st_mode)) return Failure{not_regular_file(path, st.st_mode)};
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> replaceable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Failure{not_regular_file(path, st.st_mode)};
  return {};
}

}  // namespace lumivex::platform
