/*
 * Writes a ZIP archive of uncompressed members front to back, then patches each local header once
 * its member's checksum and size are known. start_member() records the member and its header
 * offset, write() and copy() append to the last one while advancing its CRC, its size and offset_,
 * and finish() turns the recorded members into the central directory. Patches go to explicit
 * offsets and do not count in offset_. A member must be started before data is written, and
 * finish() comes last.
 */
#include "bundle/zip_writer.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <thread>
#include <unistd.h>

#include "platform/file.hpp"

namespace lumivex::bundle {
namespace {

using platform::Failure;

constexpr std::uint16_t VERSION_PLAIN = 10;
constexpr std::uint16_t VERSION_ZIP64 = 45;
// The high byte names the host system; 3 is Unix, which makes readers take the upper 16 bits of
// the external attributes as a file mode.
constexpr std::uint16_t MADE_BY_UNIX = 3 << 8;
constexpr std::uint32_t REGULAR_FILE_0644 = 0100644u << 16;
constexpr std::size_t PARALLEL_CRC_MIN = 1 << 20;
// Bytes of a copied piece read at a time for its checksum.
constexpr std::size_t CHECKSUM_BUFFER = 1 << 20;
constexpr std::string_view TOO_LARGE = "4 GiB を超えるメンバーを ZIP64 形式なしで書こうとしました";

std::uint16_t version_needed(bool zip64) { return zip64 ? VERSION_ZIP64 : VERSION_PLAIN; }

// A value past the field's range becomes the marker that sends readers to the ZIP64 data, so 5 GiB
// is written as 0xFFFFFFFF instead of its low 32 bits.
std::uint32_t field32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, ZIP32_LIMIT));
}

// The ZIP64 extended information field: both sizes for a member in ZIP64 form, then
// the header's offset when it does not fit in 32 bits.
std::string zip64_extra(bool zip64, std::uint64_t size, std::uint64_t header_offset) {
  std::string data;
  if (zip64) {
    put_u64(data, size);
    put_u64(data, size);
  }
  if (header_offset >= ZIP32_LIMIT) put_u64(data, header_offset);
  if (data.empty()) return data;
  std::string extra;
  put_u16(extra, ZIP64_EXTRA_ID);
  put_u16(extra, static_cast<std::uint16_t>(data.size()));
  return extra + data;
}

// The CRC-32 of n bytes of fd at offset.
Result<std::uint32_t> checksum(int fd, std::uint64_t offset, std::uint64_t n) {
  // For 2.5 MiB the loop reads 1 MiB, 1 MiB and 0.5 MiB; for n = 0 the buffer is empty, the loop
  // is skipped and the CRC is 0.
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(n, CHECKSUM_BUFFER)));
  std::uint32_t crc = 0;
  for (std::uint64_t done = 0; done < n;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - done));
    if (auto read = platform::pread_exact(fd, buf.data(), want, offset + done); !read)
      return Failure{read.error()};
    crc = crc32_update(crc, buf.data(), want);
    done += want;
  }
  return crc;
}

}  // namespace

ZipWriter::ZipWriter(int fd, platform::Clock clock, std::filesystem::path saved_as)
    : fd_(fd),
      clock_(std::move(clock)),
      saved_as_(std::move(saved_as)),
      offset_(static_cast<std::uint64_t>(std::max<off_t>(::lseek(fd, 0, SEEK_CUR), 0))) {}

Result<void> ZipWriter::emit(const std::string& bytes) {
  if (auto w = platform::write_all(fd_, bytes.data(), bytes.size(), saved_as_); !w) return w;
  offset_ += bytes.size();
  return {};
}

Result<void> ZipWriter::start_member(const std::string& name, bool zip64) {
  if (auto ended = end_member(); !ended) return ended;
  Member m{name, zip64, dos_time(clock_()), offset_};
  // In ZIP64 form the zero sizes hold 16 bytes open for end_member() to overwrite. They cannot be
  // added later, because the member's data follows directly, so zip64 has to be known now.
  const std::string extra = zip64_extra(zip64, 0, m.header_offset);
  std::string header;
  put_u32(header, LOCAL_HEADER_SIG);
  put_u16(header, version_needed(zip64));
  put_u16(header, 0);  // flags: no data descriptor, ASCII name
  put_u16(header, METHOD_STORED);
  put_u16(header, m.time.time);
  put_u16(header, m.time.date);
  put_u32(header, 0);  // CRC-32, filled in after the data
  put_u32(header, zip64 ? 0xFFFFFFFFu : 0u);
  put_u32(header, zip64 ? 0xFFFFFFFFu : 0u);
  put_u16(header, static_cast<std::uint16_t>(name.size()));
  put_u16(header, static_cast<std::uint16_t>(extra.size()));
  header += name;
  header += extra;
  if (auto w = emit(header); !w) return w;
  members_.push_back(std::move(m));
  open_ = true;
  return {};
}

Result<void> ZipWriter::write(const char* data, std::size_t n) {
  Member& m = members_.back();
  if (!m.zip64 && m.size + n > ZIP32_LIMIT) return Failure{std::string(TOO_LARGE)};
  // A large block's checksum runs on a second core while the block is written.
  std::future<std::uint32_t> crc;
  if (n >= PARALLEL_CRC_MIN)
    crc = std::async(std::launch::async, crc32_update, m.crc, data, n);
  // If this fails, the return destroys crc, and a future from std::async waits for its task there,
  // so data is not read after the call.
  if (auto w = platform::write_all(fd_, data, n, saved_as_); !w) return w;
  m.crc = crc.valid() ? crc.get() : crc32_update(m.crc, data, n);
  m.size += n;
  offset_ += n;
  return {};
}

Result<void> ZipWriter::copy(int fd, std::uint64_t offset, std::optional<std::uint64_t> length,
                             std::uint64_t piece) {
  Member& m = members_.back();
  struct Copied {
    std::future<Result<std::uint32_t>> crc;
    std::uint64_t size;
  };
  // Checksums still being taken, oldest first: at most one per core.
  std::deque<Copied> pending;
  // hardware_concurrency() may return 0 when the count is unknown; with a limit of 0 the loop
  // would fold an empty queue.
  const std::size_t most = std::max(1u, std::thread::hardware_concurrency());
  const auto fold_oldest = [&]() -> Result<void> {
    Copied oldest = std::move(pending.front());
    pending.pop_front();
    auto crc = oldest.crc.get();
    if (!crc) return Failure{crc.error()};
    // The left CRC covers the bytes before this piece, so order matters: taking the oldest first
    // keeps file order even if later tasks finish sooner.
    m.crc = crc32_combine(m.crc, *crc, oldest.size);
    return {};
  };
  for (std::uint64_t done = 0;;) {
    // With a length of 10 and pieces of 4, requests met in full are 4, 4 and 2, then 0 ends the
    // loop. Without a length it runs until the source gives nothing.
    std::uint64_t want = length ? std::min(piece, *length - done) : piece;
    // One byte past the limit of a member not in ZIP64 form tells whether the source goes on.
    if (!m.zip64) want = std::min(want, ZIP32_LIMIT - m.size + 1);
    if (want == 0) break;
    auto sent = platform::send_file(fd_, fd, offset + done, static_cast<std::size_t>(want), saved_as_);
    if (!sent) return Failure{sent.error()};
    if (*sent == 0) {
      if (length) return Failure{platform::ended_early(fd)};
      break;
    }
    if (!m.zip64 && m.size + *sent > ZIP32_LIMIT) return Failure{std::string(TOO_LARGE)};
    if (pending.size() == most)
      if (auto folded = fold_oldest(); !folded) return folded;
    // The task rereads the piece from the source, so the source must stay open and unchanged until
    // copy() returns. On an early return the futures left in pending wait for their tasks.
    pending.push_back({std::async(std::launch::async, checksum, fd, offset + done, *sent), *sent});
    done += *sent;
    m.size += *sent;
    offset_ += *sent;
  }
  while (!pending.empty())
    if (auto folded = fold_oldest(); !folded) return folded;
  return {};
}

Result<void> ZipWriter::end_member() {
  if (!open_) return {};
  open_ = false;
  const Member& m = members_.back();
  std::string fields;
  put_u32(fields, m.crc);
  put_u32(fields, m.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(m.size));
  put_u32(fields, m.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(m.size));
  // The signature, version, flags, method, time and date (4 + 2 + 2 + 2 + 2 + 2 = 14 bytes) come
  // before the CRC in the local header.
  if (auto w = platform::pwrite_all(fd_, fields.data(), fields.size(), m.header_offset + 14, saved_as_); !w)
    return w;
  if (!m.zip64) return {};
  std::string sizes;
  put_u64(sizes, m.size);
  put_u64(sizes, m.size);
  // The 4 skips the extra field's id and length, landing on the two sizes reserved by
  // start_member().
  return platform::pwrite_all(fd_, sizes.data(), sizes.size(),
                              m.header_offset + LOCAL_HEADER_SIZE + m.name.size() + 4, saved_as_);
}

Result<void> ZipWriter::finish() {
  if (auto ended = end_member(); !ended) return ended;
  const std::uint64_t cd_offset = offset_;
  std::string cd;
  std::uint16_t highest_version = VERSION_PLAIN;
  for (const Member& m : members_) {
    const std::uint16_t version = version_needed(m.zip64);
    highest_version = std::max(highest_version, version);
    const std::string extra = zip64_extra(m.zip64, m.size, m.header_offset);
    put_u32(cd, CENTRAL_ENTRY_SIG);
    put_u16(cd, MADE_BY_UNIX | version);
    put_u16(cd, version);
    put_u16(cd, 0);
    put_u16(cd, METHOD_STORED);
    put_u16(cd, m.time.time);
    put_u16(cd, m.time.date);
    put_u32(cd, m.crc);
    put_u32(cd, m.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(m.size));
    put_u32(cd, m.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(m.size));
    put_u16(cd, static_cast<std::uint16_t>(m.name.size()));
    put_u16(cd, static_cast<std::uint16_t>(extra.size()));
    put_u16(cd, 0);  // comment length
    put_u16(cd, 0);  // disk number start
    put_u16(cd, 0);  // internal attributes
    put_u32(cd, REGULAR_FILE_0644);
    put_u32(cd, field32(m.header_offset));
    cd += m.name;
    cd += extra;
  }
  const std::uint64_t cd_size = cd.size();
  const std::uint64_t count = members_.size();
  std::string end;
  // A 32-bit field that holds exactly 0xFFFFFFFF already means "see ZIP64", so the
  // ZIP64 records are written from that value on.
  if (cd_offset >= ZIP32_LIMIT || cd_size >= ZIP32_LIMIT) {
    const std::uint64_t record_offset = cd_offset + cd_size;
    put_u32(end, ZIP64_END_RECORD_SIG);
    // The record's length leaves out the signature and this field (4 + 8 bytes), giving 44 of its
    // 56.
    put_u64(end, ZIP64_END_RECORD_SIZE - 12);
    put_u16(end, highest_version);
    put_u16(end, highest_version);
    put_u32(end, 0);
    put_u32(end, 0);
    put_u64(end, count);
    put_u64(end, count);
    put_u64(end, cd_size);
    put_u64(end, cd_offset);
    put_u32(end, ZIP64_LOCATOR_SIG);
    put_u32(end, 0);
    put_u64(end, record_offset);
    put_u32(end, 1);
  }
  // With no members and a small offset, this 22-byte record is all that finish() writes.
  put_u32(end, END_RECORD_SIG);
  put_u16(end, 0);
  put_u16(end, 0);
  put_u16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  put_u16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  put_u32(end, field32(cd_size));
  put_u32(end, field32(cd_offset));
  put_u16(end, 0);  // no archive comment
  return emit(cd + end);
}

}  // namespace lumivex::bundle
