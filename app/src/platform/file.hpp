#pragma once
// File descriptors and whole reads and writes on them. Failures name the file and say why
// (error_text.hpp).
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error_text.hpp"
#include "platform/result.hpp"

namespace lumivex::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports what close(2) said; saved_as as for create_exclusive.
  Result<void> close(const std::filesystem::path& saved_as = {});

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; saved_as as for create_exclusive, also for a file opened to read
// back what was written for that file (a save's own copy in the cache folder).
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0644,
                           const std::filesystem::path& saved_as = {});

// An existing regular file, opened without blocking (a FIFO would wait for a writer
// forever) and refused (not_regular_file) when it is anything else. Links are followed
// unless flags hold O_NOFOLLOW.
Result<UniqueFd> open_regular(const std::filesystem::path& path, int flags);

// A new file that nothing was at: never an existing file, never through a link. When it
// is written for a file the user chose (saved_as: its temporary or journal), a folder that
// will not take it is told as refusing that file:
// "フォルダー「/data」に「site.pcproj」を保存できません（読み取り専用の場所です）".
Result<UniqueFd> create_exclusive(const std::filesystem::path& path, int flags = O_WRONLY,
                                  const std::filesystem::path& saved_as = {});
// A new file at a name this process alone writes (a temporary beside its target): what
// is there already, a killed writer's leftover or a planted link, is removed first (the
// link itself, never what it names), and the file is then created exclusively. What
// cannot be removed is named itself; saved_as as for create_exclusive.
Result<UniqueFd> create_fresh(const std::filesystem::path& path, int flags = O_WRONLY,
                              const std::filesystem::path& saved_as = {});
Result<std::uint64_t> file_size(int fd);

// saved_as here and below: the file the user chose, when the file written stands for it (a
// temporary, a journal, a working copy in the cache folder: saved_in_cache); a failure is then
// told as that file not being saved (fd_error).
Result<void> write_all(int fd, const void* data, std::size_t n, const std::filesystem::path& saved_as = {});
Result<void> pwrite_all(int fd, const void* data, std::size_t n, std::uint64_t offset,
                        const std::filesystem::path& saved_as = {});
// Reads exactly n bytes at offset; fewer bytes in the file give ended_early.
Result<void> pread_exact(int fd, void* data, std::size_t n, std::uint64_t offset);
// Up to n bytes at offset, fewer only at the end of the file.
Result<std::size_t> pread_some(int fd, void* data, std::size_t n, std::uint64_t offset);
// Up to n bytes of from at offset written to to at its position, copied by the kernel from
// page cache to page cache (any two regular files, on one file system or two), or read and
// written where a file system refuses that (some network and FUSE mounts); fewer only at
// the end of from. A failure names from when it cannot be read, else to (or saved_as).
Result<std::size_t> send_file(int to, int from, std::uint64_t offset, std::size_t n,
                              const std::filesystem::path& saved_as = {});
// Bytes a copy hands the kernel at once.
inline constexpr std::size_t COPY_PIECE = 64 << 20;
// The whole regular file at from copied by send_file into a new file at to (what is there
// is replaced, a link never followed); a failed copy leaves nothing at to.
Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::filesystem::path& saved_as = {});

// The folder with any missing parents; the failure names the first of them that could not be
// made, in the folder that holds it, and why, or saved_as.
Result<void> create_folders(const std::filesystem::path& folder, const std::filesystem::path& saved_as = {});

// fsync of a file (its failure told as saved_as not being saved, when given).
Result<void> sync_file(int fd, const std::filesystem::path& saved_as = {});
// fsync of the folder, so that a file made, renamed or removed in it is durable: 0, or why
// not. Some file systems refuse it (network and FUSE ones), and what was written stands all
// the same, so callers say so instead of failing.
int sync_folder(const std::filesystem::path& folder);

}  // namespace lumivex::platform

namespace lumivex::platform {

// The path with every link in its existing part resolved, absolute and lexically normal;
// the path made absolute when it cannot be resolved.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Whether two paths name one file: the same file now, or, for a path not there yet, the
// same place through another spelling or a link.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The size of the file at path (links followed); anything but a file is refused
// (not_regular_file).
Result<std::uint64_t> path_size(const std::filesystem::path& path);

// Whether a file may be put at path: nothing is there, or a file (links followed); a folder,
// FIFO or device there is refused (not_regular_file), as a rename over it would replace it.
Result<void> replaceable(const std::filesystem::path& path);

}  // namespace lumivex::platform
