#include "bundle/bundle_reader.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <string>
#include <system_error>

#include "bundle/layout.hpp"
#include "bundle/member_head.hpp"
#include "bundle/project_text.hpp"
#include "bundle/update_journal.hpp"
#include "bundle/zip_format.hpp"
#include "platform/file.hpp"
#include "platform/remove_tree.hpp"

namespace lumivex::bundle {
namespace {

using platform::Failure;
using platform::prefixed;

// Extraction leaves at least this much free space on the cache folder's file system.
constexpr std::uint64_t FREE_SPACE_RESERVE = 64 << 20;
constexpr std::size_t READ_CHUNK = 1 << 20;

// What is needed counts the reserve in; rounded up, and what is free down, so that the
// figures never read as enough. The shortage is told in the folder of saved_as when given
// (the cache folder, not the working folder inside it).
Result<void> check_free_space(const std::filesystem::path& folder, std::uint64_t size,
                              const std::filesystem::path& saved_as) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return {};  // unknown: the writes will tell
  const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (free >= FREE_SPACE_RESERVE && size <= free - FREE_SPACE_RESERVE) return {};
  constexpr std::uint64_t MIB = 1 << 20;
  const auto mib_up = [](std::uint64_t bytes) { return std::to_string(bytes / MIB + (bytes % MIB != 0)); };
  const std::filesystem::path named = saved_as.empty() ? folder : saved_as.parent_path();
  return Failure{"空き容量が足りません（フォルダー「" + named.string() + "」・必要 " +
                 mib_up(size + FREE_SPACE_RESERVE) + " MiB（展開する " + mib_up(size) + " MiB と、空けておく " +
                 std::to_string(FREE_SPACE_RESERVE / MIB) + " MiB）・空き " + std::to_string(free / MIB) + " MiB）"};
}

// The bundle an extraction reads, held to check_bundle when it extracts for the page or a tool.
Result<OpenBundle> open_for(const std::filesystem::path& bundle_path, MemberCheck check) {
  return check == MemberCheck::head ? open_checked_bundle(bundle_path) : open_bundle(bundle_path);
}

// The member copied into folder; nothing is left there when the copy fails. The bundle is
// judged when it is opened (open_for), before the free space, so a damaged bundle is told as
// damaged, in the words every command uses for it.
Result<std::filesystem::path> copy_out(const ZipArchive& archive, const ZipEntry& entry,
                                       const std::filesystem::path& folder, const std::filesystem::path& saved_as) {
  if (auto room = check_free_space(folder, entry.size, saved_as); !room)
    return prefixed("展開失敗: ", room.error());
  const std::filesystem::path target = folder / entry.name;
  auto out = platform::open_file(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644, saved_as);
  if (!out) return Failure{out.error()};
  const int fd = out->get();
  auto copied = archive.read_member(entry, [fd, &saved_as](const char* data, std::size_t n) {
    return platform::write_all(fd, data, n, saved_as);
  });
  if (copied) copied = out->close(saved_as);
  if (!copied) {
    ::unlink(target.c_str());
    return prefixed("展開失敗: ", copied.error());
  }
  return target;
}

// A document's text without the padding of trailing spaces, never more than
// MAX_PROJECT_TEXT held; and the CRC-32 of every byte given.
class DocumentText {
 public:
  explicit DocumentText(const std::filesystem::path& bundle_path) : bundle_path_(bundle_path) {}
  Result<void> append(const char* data, std::size_t n) {
    crc_ = crc32_update(crc_, data, n);
    std::size_t end = n;
    while (end > 0 && data[end - 1] == ' ') --end;
    if (end == 0) {
      spaces_ += n;
      return {};
    }
    if (spaces_ > MAX_PROJECT_TEXT || spaces_ + end > MAX_PROJECT_TEXT - text_.size())
      return Failure{project_too_large_text(bundle_path_)};
    text_.append(static_cast<std::size_t>(spaces_), ' ');
    text_.append(data, end);
    spaces_ = n - end;
    return {};
  }
  const std::string& text() const { return text_; }
  std::uint32_t crc() const { return crc_; }

 private:
  const std::filesystem::path& bundle_path_;
  std::string text_;
  std::uint64_t spaces_ = 0;
  std::uint32_t crc_ = 0;
};

// The document held to the bound its readers hold it to (DocumentText), without holding any
// of it: its recorded size (project_member), and, for a member larger than MAX_PROJECT_TEXT,
// its text before the padding, which runs past that bound only when a byte past it is other
// than a space. Failures to read it are left to its readers, which tell them.
Result<void> check_document(const ZipArchive& archive) {
  auto entry = project_member(archive);
  if (!entry) return Failure{entry.error()};
  if ((*entry)->size <= MAX_PROJECT_TEXT) return {};
  std::uint64_t at = 0;
  bool beyond = false;
  (void)archive.read_member(**entry, [&at, &beyond](const char* data, std::size_t n) -> Result<void> {
    const std::uint64_t start = at;
    at += n;
    if (at <= MAX_PROJECT_TEXT) return {};
    const std::size_t from = start >= MAX_PROJECT_TEXT ? 0 : static_cast<std::size_t>(MAX_PROJECT_TEXT - start);
    beyond = std::any_of(data + from, data + n, [](char c) { return c != ' '; });
    if (beyond) return Failure{};  // stops the read
    return {};
  });
  if (beyond) return Failure{project_too_large_text(archive.path())};
  return {};
}

// A compressed document, overlay or segment member expands to what the directory records of it,
// no more and no less, with that CRC-32: expanded once, into nothing, so that every command finds
// the fault that a full read would find (opening reads the document whole, extractions the
// overlay). Their heads were judged first: a member recording more than it can be is refused
// before any of this. A compressed COPC is expanded whole by each of its readers anyway.
Result<void> check_expansions(const ZipArchive& archive) {
  for (std::string_view name : {PROJECT_MEMBER, OVERLAY_MEMBER, SEGMENT_MEMBER}) {
    auto entry = archive.find(name);
    if (!entry || (*entry)->method == METHOD_STORED) continue;
    if (auto whole = archive.read_member(**entry, [](const char*, std::size_t) { return Result<void>{}; }); !whole)
      return whole;
  }
  return {};
}

Result<json::Json> parse_document(const std::filesystem::path& bundle_path, const std::string& text) {
  auto parsed = json::parse_json(text);
  if (!parsed)
    return prefixed("project.json 解析失敗: ", "「" + bundle_path.string() + "」のプロジェクト文書は " + parsed.error());
  return parsed;
}

// The stored document, read in chunks; the document of a committed update instead,
// the one a lock take or the next save makes the stored one. Looked for again when the
// bytes read do not match their CRC-32: a save may have committed while they were read.
Result<json::Json> read_stored_document(const std::filesystem::path& bundle_path,
                                        const ZipEntry& entry) {
  auto fd = platform::open_regular(bundle_path, O_RDONLY);
  if (!fd) return prefixed("open failed: ", fd.error());
  if (const auto pending = committed_update(bundle_path, fd->get(), entry))
    return parse_document(bundle_path, pending->text);
  auto file_size = platform::file_size(fd->get());
  if (!file_size) return Failure{file_size.error()};
  if (entry.data_offset > *file_size || entry.size > *file_size - entry.data_offset)
    return prefixed("read failed: ", platform::ended_early(fd->get()));
  DocumentText document(bundle_path);
  std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(READ_CHUNK, entry.size)),
                    '\0');
  for (std::uint64_t done = 0; done < entry.size;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), entry.size - done));
    if (auto r = platform::pread_exact(fd->get(), chunk.data(), n, entry.data_offset + done); !r)
      return prefixed("read failed: ", r.error());
    if (auto r = document.append(chunk.data(), n); !r) return Failure{r.error()};
    done += n;
  }
  if (document.crc() != entry.crc)
    if (const auto pending = committed_update(bundle_path, fd->get(), entry))
      return parse_document(bundle_path, pending->text);
  return parse_document(bundle_path, document.text());
}

}  // namespace

Result<OpenBundle> open_bundle(const std::filesystem::path& bundle_path) {
  auto fd = platform::open_regular(bundle_path, O_RDONLY);
  if (!fd) return prefixed("open failed: ", fd.error());
  auto archive = ZipArchive::read(fd->get(), bundle_path);
  if (!archive) return prefixed("zip open失敗: ", archive.error());
  return OpenBundle{std::move(*fd), std::move(*archive)};
}

Result<void> check_bundle(const ZipArchive& archive) {
  if (auto document = check_document(archive); !document) return document;
  auto copc = copc_member(archive);
  if (!copc) return Failure{copc.error()};
  const auto labels = [&archive](std::string_view name) -> std::optional<MemberBytes> {
    auto entry = archive.find(name);
    return entry ? std::optional(member_bytes(archive, **entry)) : std::nullopt;
  };
  if (auto sound = check_members(member_bytes(archive, **copc), labels(OVERLAY_MEMBER), labels(SEGMENT_MEMBER));
      !sound)
    return sound;
  return check_expansions(archive);
}

Result<OpenBundle> open_checked_bundle(const std::filesystem::path& bundle_path) {
  auto bundle = open_bundle(bundle_path);
  if (!bundle) return bundle;
  if (auto sound = check_bundle(bundle->archive); !sound) return Failure{sound.error()};
  return bundle;
}

nlohmann::json to_json(const MemberRange& range) {
  return {{"offset", range.offset}, {"length", range.length}};
}

nlohmann::json to_json(const MemberIndex& index) {
  auto optional_range = [](const std::optional<MemberRange>& r) {
    return r ? to_json(*r) : nlohmann::json(nullptr);
  };
  return {{"copcOffset", index.copc_offset},
          {"overlay", optional_range(index.overlay)},
          {"seg", optional_range(index.seg)}};
}

std::optional<MemberRange> member_range(const ZipArchive& archive, std::string_view name) {
  auto entry = archive.find(name);
  if (!entry) return std::nullopt;
  auto offset = archive.data_offset(**entry);
  if (!offset) return std::nullopt;
  return MemberRange{*offset, (*entry)->size};
}

std::optional<MemberRange> overlay_member_range(const ZipArchive& archive) {
  return member_range(archive, OVERLAY_MEMBER);
}

Result<MemberIndex> member_index(const std::filesystem::path& bundle_path) {
  auto bundle = open_bundle(bundle_path);
  if (!bundle) return Failure{bundle.error()};
  auto entry = copc_member(bundle->archive);
  if (!entry) return Failure{entry.error()};
  return MemberIndex{(*entry)->data_offset, member_range(bundle->archive, OVERLAY_MEMBER),
                     member_range(bundle->archive, SEGMENT_MEMBER)};
}

Result<const ZipEntry*> copc_member(const ZipArchive& archive) {
  auto entry = archive.find(COPC_MEMBER);
  if (!entry) return prefixed("COPC 無し: ", entry.error());
  return entry;
}

Result<const ZipEntry*> project_member(const ZipArchive& archive) {
  auto entry = archive.find(PROJECT_MEMBER);
  if (!entry) return prefixed("project.json 無し: ", entry.error());
  // The padding counts toward the bound: a member larger than the program pads its largest
  // document to is refused before any of it is read, whatever it holds.
  if ((*entry)->size > MAX_PROJECT_MEMBER) return Failure{project_too_large_text(archive.path())};
  return entry;
}

Result<nlohmann::json> read_project_json(const std::filesystem::path& bundle_path,
                                         const ZipArchive& archive) {
  // A text past the bound is refused before any of it is held.
  if (auto bounded = check_document(archive); !bounded) return Failure{bounded.error()};
  auto entry = project_member(archive);
  if (!entry) return Failure{entry.error()};
  // One pass over the stored bytes; the padding is trailing whitespace to the JSON reader.
  if ((*entry)->method == METHOD_STORED) return read_stored_document(bundle_path, **entry);
  DocumentText document(bundle_path);
  auto read = archive.read_member(**entry, [&document](const char* data, std::size_t n) {
    return document.append(data, n);
  });
  if (!read) return Failure{read.error()};
  return parse_document(bundle_path, document.text());
}

Result<std::optional<std::filesystem::path>> extract_member(
    const std::filesystem::path& bundle_path, std::string_view name,
    const std::filesystem::path& folder, MemberCheck check, const std::filesystem::path& saved_as) {
  auto bundle = open_for(bundle_path, check);
  if (!bundle) return Failure{bundle.error()};
  auto entry = bundle->archive.find(name);
  if (!entry) return std::optional<std::filesystem::path>();
  if (auto made = platform::create_folders(folder, saved_as); !made) return Failure{made.error()};
  auto path = copy_out(bundle->archive, **entry, folder, saved_as);
  if (!path) return Failure{path.error()};
  return std::optional(*path);
}

Result<std::filesystem::path> extract_copc(const std::filesystem::path& bundle_path,
                                           const std::filesystem::path& folder, MemberCheck check,
                                           const std::filesystem::path& saved_as) {
  auto bundle = open_for(bundle_path, check);
  if (!bundle) return Failure{bundle.error()};
  if (auto made = platform::create_folders(folder, saved_as); !made) return Failure{made.error()};
  auto entry = copc_member(bundle->archive);
  if (!entry) return Failure{entry.error()};
  return copy_out(bundle->archive, **entry, folder, saved_as);
}

}  // namespace lumivex::bundle
