#include "bundle/bundle_reader.hpp"

#include <fcntl.h>
#include <string>
#include <system_error>

#include "bundle/layout.hpp"
#include "bundle/zip_format.hpp"
#include "platform/file.hpp"
#include "platform/remove_tree.hpp"

namespace lumivex::bundle {
namespace {

using platform::Failure;
using platform::prefixed;

// A document held in memory is never larger than this, whatever a header claims.
constexpr std::uint64_t MAX_PROJECT_DOCUMENT = 1ull << 30;

Result<const ZipEntry*> look_up(const ZipArchive& archive, std::string_view name) {
  auto entry = archive.find(name);
  if (!entry) return entry;
  if (auto offset = archive.data_offset(**entry); !offset) return Failure{offset.error()};
  return entry;
}

Result<std::filesystem::path> copy_out(const ZipArchive& archive, const ZipEntry& entry,
                                       const std::filesystem::path& folder) {
  const std::filesystem::path target = folder / entry.name;
  auto out = platform::open_file(target, O_WRONLY | O_CREAT | O_TRUNC);
  if (!out) return Failure{out.error()};
  const int fd = out->get();
  auto copied = archive.read_member(
      entry, [fd](const char* data, std::size_t n) { return platform::write_all(fd, data, n); });
  if (!copied) return prefixed("展開失敗: ", copied.error());
  if (auto closed = out->close(); !closed) return prefixed("展開失敗: ", closed.error());
  return target;
}

Result<void> make_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Failure{platform::error_text(ec.value())};
  return {};
}

}  // namespace

Result<OpenBundle> open_bundle(const std::filesystem::path& bundle_path) {
  auto fd = platform::open_file(bundle_path, O_RDONLY);
  if (!fd) return prefixed("open failed: ", fd.error());
  auto archive = ZipArchive::read(fd->get());
  if (!archive) return prefixed("zip open失敗: ", archive.error());
  return OpenBundle{std::move(*fd), std::move(*archive)};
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
  auto entry = bundle->archive.find(COPC_MEMBER);
  if (!entry) return prefixed("COPC 無し: ", entry.error());
  auto offset = bundle->archive.data_offset(**entry);
  if (!offset) return prefixed("COPC 無し: ", offset.error());
  return MemberIndex{*offset, member_range(bundle->archive, OVERLAY_MEMBER),
                     member_range(bundle->archive, SEGMENT_MEMBER)};
}

Result<nlohmann::json> read_project_json(const std::filesystem::path& bundle_path,
                                         const ZipArchive& archive) {
  auto entry = archive.find(PROJECT_MEMBER);
  if (!entry) return prefixed("project.json 無し: ", entry.error());
  auto offset = archive.data_offset(**entry);
  if (!offset) return prefixed("project.json 無し: ", offset.error());
  const std::uint64_t size = (*entry)->size;

  std::string bytes;
  if ((*entry)->method == METHOD_STORED) {
    // One seek and one read; the padding is trailing whitespace to the JSON reader.
    auto fd = platform::open_file(bundle_path, O_RDONLY);
    if (!fd) return prefixed("open failed: ", fd.error());
    auto file_size = platform::file_size(fd->get());
    if (!file_size) return Failure{file_size.error()};
    if (*offset > *file_size || size > *file_size - *offset)
      return prefixed("read failed: ", std::string(platform::UNEXPECTED_EOF));
    bytes.resize(static_cast<std::size_t>(size));
    if (auto r = platform::pread_exact(fd->get(), bytes.data(), bytes.size(), *offset); !r)
      return prefixed("read failed: ", r.error());
  } else {
    if (size > MAX_PROJECT_DOCUMENT) return Failure{"project.json is too large"};
    auto read = archive.read_member(**entry, [&bytes](const char* data, std::size_t n) {
      bytes.append(data, n);
      return Result<void>();
    });
    if (!read) return Failure{read.error()};
  }
  try {
    return nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return prefixed("project.json 解析失敗: ", e.what());
  }
}

Result<std::optional<std::filesystem::path>> extract_member(
    const std::filesystem::path& bundle_path, std::string_view name,
    const std::filesystem::path& folder) {
  auto bundle = open_bundle(bundle_path);
  if (!bundle) return Failure{bundle.error()};
  auto entry = look_up(bundle->archive, name);
  if (!entry) return std::optional<std::filesystem::path>();
  if (auto made = make_folder(folder); !made) return Failure{made.error()};
  auto path = copy_out(bundle->archive, **entry, folder);
  if (!path) return Failure{path.error()};
  return std::optional(*path);
}

Result<std::filesystem::path> extract_copc(const std::filesystem::path& bundle_path,
                                           const std::filesystem::path& folder) {
  auto bundle = open_bundle(bundle_path);
  if (!bundle) return Failure{bundle.error()};
  if (auto made = make_folder(folder); !made) return Failure{made.error()};
  auto entry = look_up(bundle->archive, COPC_MEMBER);
  if (!entry) return prefixed("COPC 無し: ", entry.error());
  return copy_out(bundle->archive, **entry, folder);
}

Result<std::filesystem::path> extract_copc_to_temp(const std::filesystem::path& bundle_path,
                                                   const std::filesystem::path& temp_dir) {
  (void)platform::remove_tree(temp_dir);
  return extract_copc(bundle_path, temp_dir);
}

}  // namespace lumivex::bundle
