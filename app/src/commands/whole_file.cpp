/*
 * Reads a file to its end in pieces of up to 64 KiB, counting what really arrives instead of
 * relying on a size taken beforehand.
 */
#include "commands/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.hpp"

namespace lumivex::commands {

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto file = platform::open_regular(path, O_RDONLY);
  if (!file) return Failure{file.error()};
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file->get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      // A signal interrupted the read before any byte came, so it is simply tried again.
      if (errno == EINTR) continue;
      return Failure{platform::fd_error(errno, file->get(), platform::FileAction::read)};
    }
    // Checked before appending, so text never outgrows the limit; a file of exactly max_bytes
    // still passes.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes)
      return Failure{"「" + path.string() + "」が大きすぎます（上限 " + std::to_string(max_bytes >> 20) + " MiB）"};
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace lumivex::commands
