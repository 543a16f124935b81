/*
 * Opens an archive from its end: the end record leads to the central directory, whose records
 * become the entries, and each entry is then compared with its local header. Only this second pass
 * fills in data_offset, which member reads start from. Reading a member streams its bytes in
 * chunks, through a decoder unless it is stored, into the caller's sink while size and CRC-32 are
 * tallied. The descriptor is read at explicit offsets throughout, and failures come back as
 * messages naming the archive.
 */
#include "bundle/zip_reader.hpp"

#include <algorithm>
#include <set>

#include "bundle/zip_format.hpp"
#include "platform/file.hpp"

namespace lumivex::bundle {
namespace {

using platform::Failure;

// The end record's comment length is a 16-bit field, so the record starts at most 22 + 65535 =
// 65557 bytes before the end of the file.
constexpr std::size_t END_SEARCH_WINDOW = END_RECORD_SIZE + 0xFFFF;
constexpr std::size_t READ_CHUNK = 1 << 20;

// Fills the 32-bit fields that hold 0xFFFFFFFF from the ZIP64 extra field, in the
// APPNOTE's order: size, compressed size, header offset; false when the field is too short.
bool apply_zip64_extra(ZipEntry& e, const char* extra, std::size_t len, std::uint32_t size32,
                       std::uint32_t csize32, std::uint32_t offset32) {
  std::size_t pos = 0;
  // Each extra field is a 2-byte id and a 2-byte length followed by its data; other ids are
  // stepped over until the ZIP64 one turns up.
  while (pos + 4 <= len) {
    const std::uint16_t id = get_u16(extra + pos);
    const std::uint16_t data_len = get_u16(extra + pos + 2);
    if (pos + 4 + data_len > len) break;  // a cut-off field ends the list
    if (id == ZIP64_EXTRA_ID) {
      const char* p = extra + pos + 4;
      std::size_t left = data_len;
      auto take = [&](std::uint64_t& field) -> bool {
        if (left < 8) return false;
        field = get_u64(p);
        p += 8;
        left -= 8;
        return true;
      };
      // Only values whose 32-bit field is full are present, packed without gaps, so the order of
      // these calls decides which value each gets. With size32 and offset32 full but not csize32,
      // bytes 0-7 are the size and 8-15 the header offset; with only 8 bytes there, the second
      // take fails.
      return (size32 != ZIP32_LIMIT || take(e.size)) &&
             (csize32 != ZIP32_LIMIT || take(e.compressed_size)) &&
             (offset32 != ZIP32_LIMIT || take(e.header_offset));
    }
    pos += 4 + data_len;
  }
  return true;  // without a ZIP64 field the 32-bit values stand as they are
}

}  // namespace

// The directory must be read first, since the entry checks walk the list it builds. An archive is
// handed out only when both succeed, so its entries have a data_offset that was checked against
// the file size.
Result<ZipArchive> ZipArchive::read(int fd, const std::filesystem::path& path) {
  auto size = platform::file_size(fd);
  if (!size) return Failure{size.error()};
  ZipArchive archive(fd, *size, path);
  if (auto r = archive.read_directory(); !r) return Failure{r.error()};
  if (auto r = archive.check_entries(); !r) return Failure{r.error()};
  return archive;
}

Result<void> ZipArchive::read_directory() {
  if (file_size_ < END_RECORD_SIZE) return damaged("中央ディレクトリの終わりが見つかりません");
  const std::size_t window_len =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size_, END_SEARCH_WINDOW));
  const std::uint64_t window_start = file_size_ - window_len;
  std::string window(window_len, '\0');
  if (auto r = platform::pread_exact(fd_, window.data(), window_len, window_start); !r)
    return r;

  // The end record nearest the end of the file whose comment fits in the file.
  std::size_t end_pos = std::string::npos;
  // The decrement happens in the test, so p runs from window_len - 22 down to and including 0. A
  // signature inside the comment is passed over when the length read 20 bytes after it would run
  // past the file.
  for (std::size_t p = window_len - END_RECORD_SIZE + 1; p-- > 0;) {
    if (get_u32(window.data() + p) != END_RECORD_SIG) continue;
    if (p + END_RECORD_SIZE + get_u16(window.data() + p + 20) <= window_len) {
      end_pos = p;
      break;
    }
  }
  if (end_pos == std::string::npos) return damaged("中央ディレクトリの終わりが見つかりません");
  const char* end = window.data() + end_pos;
  std::uint64_t count = get_u16(end + 10);
  std::uint64_t cd_size = get_u32(end + 12);
  std::uint64_t cd_offset = get_u32(end + 16);
  std::uint64_t cd_limit = window_start + end_pos;  // the directory lies before this

  // A ZIP64 locator directly before the end record points at the ZIP64 end record.
  if (cd_limit >= ZIP64_LOCATOR_SIZE) {
    char locator[ZIP64_LOCATOR_SIZE];
    // The locator is read from the file and not from the window, because it may lie before the
    // window's start.
    const std::uint64_t locator_pos = cd_limit - ZIP64_LOCATOR_SIZE;
    if (auto r = platform::pread_exact(fd_, locator, sizeof locator, locator_pos); !r) return r;
    if (get_u32(locator) == ZIP64_LOCATOR_SIG) {
      const std::uint64_t record_pos = get_u64(locator + 8);
      // Comparing before subtracting keeps the unsigned difference from wrapping. The record's 56
      // bytes must fit between its start and the locator.
      if (record_pos > locator_pos || locator_pos - record_pos < ZIP64_END_RECORD_SIZE)
        return damaged("ZIP64 の終端レコードの位置が不正です");
      char record[ZIP64_END_RECORD_SIZE];
      if (auto r = platform::pread_exact(fd_, record, sizeof record, record_pos); !r) return r;
      if (get_u32(record) != ZIP64_END_RECORD_SIG) return damaged("ZIP64 の終端レコードが読めません");
      // Once a locator is found, the ZIP64 values replace all three, whether or not the 32-bit
      // fields were full. The directory must then end before the ZIP64 record.
      count = get_u64(record + 32);
      cd_size = get_u64(record + 40);
      cd_offset = get_u64(record + 48);
      cd_limit = record_pos;
    }
  }
  // Written as a subtraction because cd_offset + cd_size could wrap in 64 bits. With a limit of
  // 1000 and an offset of 900, a size of up to 100 passes.
  if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset)
    return damaged("中央ディレクトリがファイルの外を指しています");
  // Bounds the count before it is used to reserve memory: an entry takes at least 46 bytes, so a
  // directory of 100 bytes can claim two at most.
  if (count > cd_size / CENTRAL_ENTRY_SIZE) return damaged("項目の数が中央ディレクトリに収まりません");
  if (cd_size > MAX_CENTRAL_DIRECTORY) return damaged("中央ディレクトリが大きすぎます");

  std::string cd(static_cast<std::size_t>(cd_size), '\0');
  if (auto r = platform::pread_exact(fd_, cd.data(), cd.size(), cd_offset); !r) return r;
  std::size_t pos = 0;
  entries_.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (pos + CENTRAL_ENTRY_SIZE > cd.size() || get_u32(cd.data() + pos) != CENTRAL_ENTRY_SIG)
      return damaged("中央ディレクトリの項目が読めません");
    const char* e = cd.data() + pos;
    const std::size_t name_len = get_u16(e + 28);
    const std::size_t extra_len = get_u16(e + 30);
    const std::size_t comment_len = get_u16(e + 32);
    const std::size_t entry_len = CENTRAL_ENTRY_SIZE + name_len + extra_len + comment_len;
    if (pos + entry_len > cd.size()) return damaged("中央ディレクトリの項目が読めません");
    ZipEntry entry;
    entry.flags = get_u16(e + 8);
    entry.method = get_u16(e + 10);
    entry.crc = get_u32(e + 16);
    const std::uint32_t csize32 = get_u32(e + 20);
    const std::uint32_t size32 = get_u32(e + 24);
    const std::uint32_t offset32 = get_u32(e + 42);
    entry.compressed_size = csize32;
    entry.size = size32;
    entry.header_offset = offset32;
    entry.name.assign(e + CENTRAL_ENTRY_SIZE, name_len);
    // Kept absolute so that an in-place update can find this record's CRC-32 field, 16 bytes
    // further on.
    entry.central_offset = cd_offset + pos;
    if (!apply_zip64_extra(entry, e + CENTRAL_ENTRY_SIZE + name_len, extra_len, size32, csize32,
                           offset32))
      return damaged("ZIP64 の拡張欄が読めません");
    entries_.push_back(std::move(entry));
    pos += entry_len;
  }
  return {};
}

Result<void> ZipArchive::check_entries() {
  // The views point into the entries' own names, so entries_ must not grow or be reordered during
  // this loop.
  std::set<std::string_view> names;
  for (ZipEntry& entry : entries_) {
    if (!names.insert(entry.name).second) return damaged("同じ名前のメンバー「" + entry.name + "」が二つあります");
    char header[LOCAL_HEADER_SIZE];
    if (auto r = platform::pread_exact(fd_, header, sizeof header, entry.header_offset); !r)
      return damaged("メンバーの見出しがファイルの外を指しています");
    if (get_u32(header) != LOCAL_HEADER_SIG) return damaged("メンバーの見出しが読めません");
    const std::size_t name_len = get_u16(header + 26), extra_len = get_u16(header + 28);
    // The name and extra lengths come from the local header, as its extra field may differ in
    // length from the directory's. A header at 0 with a 12-byte name and no extra puts the data at
    // 42.
    entry.data_offset = entry.header_offset + LOCAL_HEADER_SIZE + name_len + extra_len;
    if (entry.data_offset > file_size_ || entry.compressed_size > file_size_ - entry.data_offset)
      return damaged("メンバー「" + entry.name + "」がファイルの終わりを越えています");
    if (entry.method == METHOD_STORED) {
      if (entry.compressed_size != entry.size) return damaged("無圧縮のメンバーの大きさが食い違っています");
    } else if (const ExpansionBound bound = expansion_bound(entry.method); entry.size > bound.most(entry.compressed_size)) {
      return damaged("メンバー「" + entry.name + "」の展開後の大きさが圧縮後の " + std::to_string(bound.ratio) +
                     " 倍を超えると記録されています");
    }
    if (auto sizes = check_local_sizes(entry, header, name_len, extra_len); !sizes) return sizes;
  }
  return {};
}

// A reader that walks the local headers (a streaming unzip) takes a member's sizes from
// there: a member whose local header records other sizes than the directory would read as
// other bytes. A local header followed by a data descriptor records none.
Result<void> ZipArchive::check_local_sizes(const ZipEntry& entry, const char* header, std::size_t name_len,
                                           std::size_t extra_len) const {
  // With a data descriptor the sizes follow the data, so there is nothing here to compare.
  if (get_u16(header + 6) & DATA_DESCRIPTOR_FLAG) return {};
  ZipEntry local;
  const std::uint32_t csize32 = get_u32(header + 18), size32 = get_u32(header + 22);
  local.compressed_size = csize32;
  local.size = size32;
  if (csize32 == ZIP32_LIMIT || size32 == ZIP32_LIMIT) {
    std::string extra(extra_len, '\0');
    if (auto r = platform::pread_exact(fd_, extra.data(), extra.size(), entry.header_offset + LOCAL_HEADER_SIZE + name_len);
        !r)
      return r;
    // A local header has no offset field of its own; passing 0 for it keeps apply_zip64_extra from
    // looking for a third value.
    if (!apply_zip64_extra(local, extra.data(), extra.size(), size32, csize32, 0))
      return damaged("ZIP64 の拡張欄が読めません");
  }
  if (local.compressed_size != entry.compressed_size || local.size != entry.size)
    return damaged("メンバー「" + entry.name + "」の大きさが見出しと中央ディレクトリで食い違っています");
  return {};
}

Failure ZipArchive::damaged(std::string_view what) const {
  return Failure{"ZIP ファイル「" + path_.string() + "」が壊れています（" + std::string(what) + "）"};
}

// The pointer refers to an element of entries_, so it is good only as long as the archive's
// entries are.
Result<const ZipEntry*> ZipArchive::find(std::string_view name) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const ZipEntry& e) { return e.name == name; });
  if (it == entries_.end()) return Failure{member_not_found(path_, name)};
  return &*it;
}

Failure ZipArchive::unreadable(const ZipEntry& entry, std::string_view why) const {
  return Failure{"ZIP ファイル「" + path_.string() + "」のメンバー「" + entry.name + "」を展開できません（" +
                 std::string(why) + "）"};
}

// The sink gets bytes before the final size and CRC-32 checks, so a caller may rely on what it
// received only after this returns success.
Result<void> ZipArchive::read_member(const ZipEntry& entry, const Sink& sink) const {
  if (entry.flags & 1) return unreadable(entry, "暗号化されています");
  const std::uint64_t offset = entry.data_offset;

  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  bool counted_failed = false;  // a failure of the sink or the size passes on as it is
  const Sink counted = [&](const char* data, std::size_t n) -> Result<void> {
    // produced never passes entry.size, so the subtraction cannot wrap. An oversized piece is
    // refused before the sink sees any of it, which stops a member that expands beyond its
    // recorded size.
    if (n > entry.size - produced) {
      counted_failed = true;
      return damaged("メンバー「" + entry.name + "」が記録された大きさより長くなっています");
    }
    produced += n;
    crc = crc32_update(crc, data, n);
    auto taken = sink(data, n);
    // The decoder hands back the sink's failure as its own; this flag lets the loop below tell the
    // two apart and wrap only real decoding errors as unreadable.
    counted_failed = !taken;
    return taken;
  };
  std::unique_ptr<Decoder> decoder;
  if (entry.method != METHOD_STORED) {
    auto made = make_decoder(entry.method, entry.size);
    if (!made) return unreadable(entry, made.error());
    decoder = std::move(*made);
  }

  // The buffer is no larger than the member needs: 300 compressed bytes get a 300-byte buffer, 3
  // MiB are read in three pieces of 1 MiB.
  std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(
                        READ_CHUNK, std::max<std::uint64_t>(entry.compressed_size, 1))),
                    '\0');
  std::uint64_t done = 0;
  bool ended = false;
  // A decoder that reports its end stops the loop even if compressed bytes remain; one that runs
  // out of input early is caught by the size check below. An empty stored member skips the loop
  // and passes with size 0 and CRC-32 0.
  while (done < entry.compressed_size && !ended) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(chunk.size(), entry.compressed_size - done));
    if (auto r = platform::pread_exact(fd_, chunk.data(), n, offset + done); !r) return r;
    done += n;
    if (!decoder) {
      if (auto r = counted(chunk.data(), n); !r) return r;
      continue;
    }
    auto fed = decoder->feed(chunk.data(), n, counted);
    if (!fed) return counted_failed ? Failure{fed.error()} : unreadable(entry, fed.error());
    ended = *fed;
  }
  if (produced != entry.size) return damaged("メンバー「" + entry.name + "」が記録された大きさより短くなっています");
  if (crc != entry.crc) return damaged("メンバー「" + entry.name + "」のチェックサムが合いません");
  return {};
}

Result<std::string> ZipArchive::read_head(const ZipEntry& entry, std::size_t n) const {
  std::string head;
  if (n == 0) return head;
  // The sink refuses once the head is whole: the read stops there, its failure unheard.
  auto read = read_member(entry, [&](const char* data, std::size_t k) -> Result<void> {
    // Takes only what is still missing: for n = 4 and pieces of 3 and 5 bytes, it appends 3, then
    // 1, then refuses.
    head.append(data, std::min(k, n - head.size()));
    if (head.size() < n) return {};
    return Failure{};
  });
  // A failure counts only while the head is short. A member shorter than n is read to its end, so
  // its size and CRC-32 are checked as well.
  if (!read && head.size() < n) return Failure{read.error()};
  return head;
}

}  // namespace lumivex::bundle
