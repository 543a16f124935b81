#include "bundle/update_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle/layout.hpp"
#include "bundle/project_text.hpp"
#include "bundle/write_serial.hpp"
#include "bundle/zip_format.hpp"
#include "platform/file.hpp"

namespace lumivex::bundle {
namespace {

using platform::Failure;
using platform::prefixed;
using platform::Result;

constexpr std::string_view MAGIC = "LVXJRNL1";
constexpr std::size_t HEADER_SIZE = 8 + 8 * 8 + 4;
// A journal never holds more than the largest document text the program writes, for a
// member no larger than the program pads that text to: a larger one was not written by a
// save, and is neither read whole nor applied.
constexpr std::uint64_t MAX_JOURNAL = HEADER_SIZE + MAX_PROJECT_TEXT + 4;
// Spaces of the padding taken at a time: a member's room is never held whole.
constexpr std::size_t PADDING_PIECE = 1 << 20;

struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

std::optional<FileId> file_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string encode(const FileId& id, const PendingUpdate& u) {
  std::string out(MAGIC);
  for (std::uint64_t v : {id.dev, id.ino, u.data_offset, u.member_size, u.local_crc_offset,
                          u.central_crc_offset, static_cast<std::uint64_t>(u.text.size())})
    put_u64(out, v);
  put_u64(out, u.old_crc);
  put_u32(out, u.crc);
  out += u.text;
  put_u32(out, crc32_update(0, out.data(), out.size()));
  return out;
}

// f(spaces, n, at) for each piece of `length` bytes of padding, `at` counted from the padding's
// start, in pieces of PADDING_PIECE at most; the first failure f gives stops it.
template <class F>
Result<void> each_padding_piece(std::uint64_t length, F&& f) {
  static const std::string spaces(PADDING_PIECE, ' ');
  for (std::uint64_t at = 0; at < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, PADDING_PIECE));
    if (auto done = f(spaces.data(), n, at); !done) return done;
    at += n;
  }
  return {};
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& bundle) {
  // Beside the file itself, whichever link the bundle was reached through.
  std::filesystem::path p = platform::resolved_path(bundle);
  p += ".journal";
  return p;
}

Result<WrittenJournal> write_journal(const std::filesystem::path& bundle, int bundle_fd,
                                     const PendingUpdate& update) {
  const auto id = file_id(bundle_fd);
  if (!id) return Failure{platform::fd_error(errno, bundle_fd, platform::FileAction::inspect)};
  const std::string bytes = encode(*id, update);
  const auto path = journal_path(bundle);
  auto fd = platform::create_exclusive(path, O_WRONLY, bundle);
  if (!fd) return prefixed("作成失敗: ", fd.error());
  auto failed = [&path](const std::string& text) {
    ::unlink(path.c_str());
    return Failure{text};
  };
  if (auto w = platform::write_all(fd->get(), bytes.data(), bytes.size(), bundle); !w)
    return failed("書込失敗: " + w.error());
  if (auto s = platform::sync_file(fd->get(), bundle); !s) return failed(s.error());
  if (auto c = fd->close(bundle); !c) return failed(c.error());
  return WrittenJournal{platform::sync_folder(path.parent_path())};
}

std::optional<PendingUpdate> committed_update(const std::filesystem::path& bundle, int bundle_fd,
                                              const ZipEntry& document) {
  auto fd = platform::open_regular(journal_path(bundle), O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  auto size = platform::file_size(fd->get());
  if (!size || *size < HEADER_SIZE + 4 || *size > MAX_JOURNAL) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  if (!platform::pread_exact(fd->get(), bytes.data(), bytes.size(), 0)) return std::nullopt;
  const std::size_t body = bytes.size() - 4;
  if (bytes.compare(0, MAGIC.size(), MAGIC) != 0 ||
      get_u32(bytes.data() + body) != crc32_update(0, bytes.data(), body))
    return std::nullopt;
  const char* p = bytes.data() + MAGIC.size();
  auto next = [&p] {
    const std::uint64_t v = get_u64(p);
    p += 8;
    return v;
  };
  const FileId written{next(), next()};
  PendingUpdate u;
  u.data_offset = next();
  u.member_size = next();
  u.local_crc_offset = next();
  u.central_crc_offset = next();
  const std::uint64_t text_size = next();
  u.old_crc = static_cast<std::uint32_t>(next());
  u.crc = get_u32(p);
  const auto id = file_id(bundle_fd);
  if (!id || id->dev != written.dev || id->ino != written.ino) return std::nullopt;
  if (text_size != body - HEADER_SIZE || text_size > u.member_size || u.member_size > MAX_PROJECT_MEMBER)
    return std::nullopt;
  // Written for this document as it stands: a bundle since replaced in place by another
  // (or one of another layout) is not patched with a stale update.
  if (document.method != METHOD_STORED || document.data_offset != u.data_offset ||
      document.size != u.member_size || document.header_offset + 14 != u.local_crc_offset ||
      document.central_offset + 16 != u.central_crc_offset ||
      (document.crc != u.old_crc && document.crc != u.crc))
    return std::nullopt;
  u.text.assign(bytes, HEADER_SIZE, static_cast<std::size_t>(text_size));
  return u;
}

void remove_journal(const std::filesystem::path& bundle) {
  ::unlink(journal_path(bundle).c_str());
}

std::uint32_t padded_crc(std::string_view text, std::uint64_t member_size) {
  std::uint32_t crc = crc32_update(0, text.data(), text.size());
  (void)each_padding_piece(member_size - text.size(), [&crc](const char* spaces, std::size_t n, std::uint64_t) {
    crc = crc32_update(crc, spaces, n);
    return Result<void>{};
  });
  return crc;
}

Result<void> apply_update(int bundle_fd, const PendingUpdate& update) {
  if (auto w = platform::pwrite_all(bundle_fd, update.text.data(), update.text.size(), update.data_offset); !w)
    return prefixed("書込失敗: ", w.error());
  const std::uint64_t padding_at = update.data_offset + update.text.size();
  if (auto w = each_padding_piece(update.member_size - update.text.size(),
                                  [&](const char* spaces, std::size_t n, std::uint64_t at) {
                                    return platform::pwrite_all(bundle_fd, spaces, n, padding_at + at);
                                  });
      !w)
    return prefixed("書込失敗: ", w.error());
  std::string crc;
  put_u32(crc, update.crc);
  if (auto w = platform::pwrite_all(bundle_fd, crc.data(), 4, update.local_crc_offset); !w)
    return Failure{w.error()};
  if (auto w = platform::pwrite_all(bundle_fd, crc.data(), 4, update.central_crc_offset); !w)
    return Failure{w.error()};
  // Reported as saved only once it is on the disk.
  return platform::sync_file(bundle_fd);
}

std::uint64_t update_end(const PendingUpdate& update) {
  return std::max({update.data_offset + update.member_size, update.local_crc_offset + 4,
                   update.central_crc_offset + 4});
}

Result<void> finish_pending_update(const std::filesystem::path& bundle, int bundle_fd) {
  // A directory that cannot be read holds no document a journal could be committed for.
  if (auto archive = ZipArchive::read(bundle_fd, bundle))
    if (auto document = archive->find(PROJECT_MEMBER))
      if (const auto pending = committed_update(bundle, bundle_fd, **document))
        if (auto applied = apply_update(bundle_fd, *pending); !applied) return applied;
  remove_journal(bundle);
  return {};
}

Result<void> finish_pending_update(const std::filesystem::path& bundle) {
  struct stat st {};
  if (::lstat(journal_path(bundle).c_str(), &st) != 0) return {};
  const auto serial = serialise_writes(bundle);
  auto fd = platform::open_regular(bundle, O_RDWR);
  if (!fd) return platform::prefixed("open失敗: ", fd.error());
  return finish_pending_update(bundle, fd->get());
}

}  // namespace lumivex::bundle
