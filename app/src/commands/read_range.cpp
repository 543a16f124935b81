/*
 * Returns a file's bytes from begin up to but not including end, clipped to the file's length, so
 * the caller may get fewer bytes than it asked for.
 */
#include <fcntl.h>

#include <algorithm>

#include "commands/project_commands.hpp"
#include "platform/file.hpp"

namespace lumivex::commands {

Result<Bytes> read_range(const ReadRangeArgs& args) {
  if (args.end < args.begin) return Failure{"invalid range: end < begin"};
  auto file = platform::open_regular(args.path, O_RDONLY);
  if (!file) return Failure{"open failed: " + file.error()};
  auto length = platform::file_size(file->get());
  if (!length) return Failure{length.error()};
  const std::uint64_t stop = std::min(args.end, *length);
  // Tested before the subtraction, which is unsigned and would wrap for a begin past the file's
  // end.
  if (stop <= args.begin) return Bytes{};
  const std::uint64_t count = stop - args.begin;
  // The cap applies to the clipped count: 90 to 1 TiB of a 100-byte file gives 10 bytes, not a
  // refusal.
  if (count > MAX_RANGE_BYTES)
    return Failure{"一度に読める範囲は " + std::to_string(MAX_RANGE_BYTES >> 20) + " MiB までです（" +
                   std::to_string(count) + " バイトを求められました）"};
  Bytes bytes(count);
  if (auto read = platform::pread_exact(file->get(), bytes.data(), bytes.size(), args.begin); !read)
    return Failure{"read failed: " + read.error()};
  return bytes;
}

}  // namespace lumivex::commands
