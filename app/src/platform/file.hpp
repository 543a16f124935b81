#pragma once
// File descriptors and whole reads and writes on them, with the system's error texts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace lumivex::platform {

// The system's description of an errno value.
std::string error_text(int err);

// The text of an end of file met before the bytes asked for.
inline constexpr std::string_view UNEXPECTED_EOF = "unexpected end of file";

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
  // Closes now and reports what close(2) said.
  Result<void> close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; the failure text is the system's alone.
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0644);
Result<std::uint64_t> file_size(int fd);

Result<void> write_all(int fd, const void* data, std::size_t n);
Result<void> pwrite_all(int fd, const void* data, std::size_t n, std::uint64_t offset);
// Reads exactly n bytes at offset; fewer bytes in the file give UNEXPECTED_EOF.
Result<void> pread_exact(int fd, void* data, std::size_t n, std::uint64_t offset);
// Up to n bytes at offset, fewer only at the end of the file.
Result<std::size_t> pread_some(int fd, void* data, std::size_t n, std::uint64_t offset);

// fsync of a file, and of the folder holding a path so that a rename in it is durable.
Result<void> sync_file(int fd);
Result<void> sync_parent_folder(const std::filesystem::path& path);

}  // namespace lumivex::platform

namespace lumivex::platform {

// The size of the file at path (links followed).
Result<std::uint64_t> path_size(const std::filesystem::path& path);

}  // namespace lumivex::platform
