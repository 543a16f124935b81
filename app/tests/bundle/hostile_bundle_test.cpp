// Damaged and hostile bundles read by the program: each case is a small crafted file (the
// large ones sparse), and each ends in a message with nothing left behind in the folder
// an extraction would write to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle/bundle_reader.hpp"
#include "bundle/project_text.hpp"
#include "bundle/zip_format.hpp"
#include "bundle/zip_reader.hpp"
#include "platform/file.hpp"
#include "support/scratch.hpp"
#include "support/zip_fixture.hpp"

namespace lumivex::bundle {
namespace {

namespace fs = std::filesystem;
using lumivex::testing::build_zip;
using lumivex::testing::compress_for_zip;
using lumivex::testing::write_file;

// A ZIP64 archive of one stored member of `size` bytes whose data is a hole: the file
// is that large to the file system but takes no room on the disk.
void write_sparse_zip(const fs::path& path, const std::string& name, std::uint64_t size) {
  std::string local;
  put_u32(local, LOCAL_HEADER_SIG);
  put_u16(local, 45);
  put_u16(local, 0);
  put_u16(local, METHOD_STORED);
  put_u32(local, 0);
  put_u32(local, 0);  // CRC-32: never checked before the size refusal
  put_u32(local, 0xFFFFFFFF);
  put_u32(local, 0xFFFFFFFF);
  put_u16(local, static_cast<std::uint16_t>(name.size()));
  put_u16(local, 20);
  local += name;
  put_u16(local, ZIP64_EXTRA_ID);
  put_u16(local, 16);
  put_u64(local, size);
  put_u64(local, size);
  const std::uint64_t cd_offset = local.size() + size;
  std::string tail;
  put_u32(tail, CENTRAL_ENTRY_SIG);
  put_u16(tail, 0x032D);
  put_u16(tail, 45);
  put_u16(tail, 0);
  put_u16(tail, METHOD_STORED);
  put_u32(tail, 0);
  put_u32(tail, 0);
  put_u32(tail, 0xFFFFFFFF);
  put_u32(tail, 0xFFFFFFFF);
  put_u16(tail, static_cast<std::uint16_t>(name.size()));
  put_u16(tail, 20);
  put_u16(tail, 0);
  put_u16(tail, 0);
  put_u16(tail, 0);
  put_u32(tail, 0);
  put_u32(tail, 0);
  tail += name;
  put_u16(tail, ZIP64_EXTRA_ID);
  put_u16(tail, 16);
  put_u64(tail, size);
  put_u64(tail, size);
  const std::uint64_t cd_size = tail.size();
  const std::uint64_t end64 = cd_offset + cd_size;
  put_u32(tail, ZIP64_END_RECORD_SIG);
  put_u64(tail, 44);
  put_u16(tail, 45);
  put_u16(tail, 45);
  put_u32(tail, 0);
  put_u32(tail, 0);
  put_u64(tail, 1);
  put_u64(tail, 1);
  put_u64(tail, cd_size);
  put_u64(tail, cd_offset);
  put_u32(tail, ZIP64_LOCATOR_SIG);
  put_u32(tail, 0);
  put_u64(tail, end64);
  put_u32(tail, 1);
  put_u32(tail, END_RECORD_SIG);
  put_u16(tail, 0);
  put_u16(tail, 0);
  put_u16(tail, 1);
  put_u16(tail, 1);
  put_u32(tail, 0xFFFFFFFF);
  put_u32(tail, 0xFFFFFFFF);
  put_u16(tail, 0);
  auto fd = platform::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(platform::pwrite_all(fd->get(), local.data(), local.size(), 0));
  ASSERT_TRUE(platform::pwrite_all(fd->get(), tail.data(), tail.size(), cd_offset));
}

// Sets a 32-bit field of the records of `name` that begin with sig (its name at name_at).
std::string with_record_field(std::string zip, std::uint32_t sig, std::size_t name_at, const std::string& name,
                              std::size_t field, std::uint32_t value) {
  std::string sig_bytes;
  put_u32(sig_bytes, sig);
  for (std::size_t at = zip.find(sig_bytes); at != std::string::npos; at = zip.find(sig_bytes, at + 1)) {
    if (zip.compare(at + name_at, name.size(), name) != 0) continue;
    std::string bytes;
    put_u32(bytes, value);
    zip.replace(at + field, 4, bytes);
  }
  return zip;
}

// Sets a 32-bit field of the central entry of `name` (offset 20: compressed size, 24:
// size), as a lying or forged directory would.
std::string with_central_field(std::string zip, const std::string& name, std::size_t field, std::uint32_t value) {
  return with_record_field(std::move(zip), CENTRAL_ENTRY_SIG, CENTRAL_ENTRY_SIZE, name, field, value);
}

// The same of its local header (offset 18: compressed size, 22: size).
std::string with_local_field(std::string zip, const std::string& name, std::size_t field, std::uint32_t value) {
  return with_record_field(std::move(zip), LOCAL_HEADER_SIG, LOCAL_HEADER_SIZE, name, field, value);
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// An empty document followed by blanks, size bytes in all.
std::string padded_document(std::uint64_t size) {
  std::string text = "{}";
  text.resize(static_cast<std::size_t>(size), ' ');
  return text;
}

enum class Read { member_index, document, extract_copc };

struct HostileCase {
  const char* id;
  std::function<void(const fs::path& bundle)> make;
  Read read;
  std::string message;  // the message, or its beginning when it ends with "…"; "{bundle}" stands for its path
  friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.id; }
};

class HostileBundle : public lumivex::testing::Scratch,
                      public ::testing::WithParamInterface<HostileCase> {
 protected:
  std::string read(const fs::path& bundle, const fs::path& folder) {
    auto error_of = [](const auto& result) { return result ? std::string() : result.error(); };
    switch (GetParam().read) {
      case Read::member_index:
        return error_of(member_index(bundle));
      case Read::document: {
        auto opened = open_bundle(bundle);
        if (!opened) return opened.error();
        return error_of(read_project_json(bundle, opened->archive));
      }
      case Read::extract_copc:
        return error_of(extract_copc(bundle, folder, MemberCheck::none));
    }
    return "";
  }
};

TEST_P(HostileBundle, EndsInAMessageWithNothingWritten) {
  const fs::path bundle = path("b.pcproj");
  GetParam().make(bundle);
  const fs::path folder = path("out");
  fs::create_directories(folder);
  const std::string message = read(bundle, folder);
  std::string expected = GetParam().message;
  if (const auto at = expected.find("{bundle}"); at != std::string::npos) expected.replace(at, 8, bundle.string());
  if (expected.ends_with("…"))
    EXPECT_TRUE(message.starts_with(expected.substr(0, expected.size() - 3))) << message;
  else
    EXPECT_EQ(message, expected);
  EXPECT_TRUE(fs::is_empty(folder)) << "a partial extraction was left behind";
}

const std::string TOO_LARGE = "「{bundle}」のプロジェクト文書が大きすぎます（上限 64 MiB）";

INSTANTIATE_TEST_SUITE_P(
    Bundles, HostileBundle,
    ::testing::Values(
        // Tens of thousands of levels once overflowed the stack.
        HostileCase{"deeply_nested_document",
                    [](const fs::path& b) {
                      write_file(b, build_zip({{"project.json", nested(50000)}}));
                    },
                    Read::document,
                    "project.json 解析失敗: 「{bundle}」のプロジェクト文書は JSON の入れ子が深すぎます（上限 512 段）"},
        // 8 KB on the disk, 3 GiB to its directory: read until the cap, never held whole.
        HostileCase{"sparse_document_of_three_gib",
                    [](const fs::path& b) { write_sparse_zip(b, "project.json", 3ull << 30); },
                    Read::document, TOO_LARGE},
        // Blanks count: a document padded past what the program pads its largest to is
        // refused before its bytes are read, stored or deflated.
        HostileCase{"stored_document_padded_past_the_bound",
                    [](const fs::path& b) {
                      write_file(b, build_zip({{"project.json", padded_document(MAX_PROJECT_MEMBER + 1)}}));
                    },
                    Read::document, TOO_LARGE},
        HostileCase{"deflated_document_padded_past_the_bound",
                    [](const fs::path& b) {
                      write_file(b, build_zip({{"project.json", padded_document(MAX_PROJECT_MEMBER + 1),
                                                METHOD_DEFLATE}}));
                    },
                    Read::document, TOO_LARGE},
        // A deflated document that expands beyond the cap stops at the cap.
        HostileCase{"deflated_document_beyond_the_cap",
                    [](const fs::path& b) {
                      const std::string text = "[" + std::string(80 << 20, '1') + "]";
                      write_file(b, build_zip({{"project.json", text, METHOD_DEFLATE}}));
                    },
                    Read::document, TOO_LARGE},
        // A few KB declaring gigabytes: refused before anything is written.
        HostileCase{"member_declaring_a_huge_expansion",
                    [](const fs::path& b) {
                      const std::string zip =
                          build_zip({{"data.copc.laz", std::string(4000, 'c'), METHOD_DEFLATE}});
                      write_file(b, with_central_field(zip, "data.copc.laz", 24, 0xFFFFFFF0));
                    },
                    Read::extract_copc,
                    "zip open失敗: ZIP ファイル「{bundle}」が壊れています（メンバー「data.copc.laz」の展開後の大きさが圧縮後の "
                    "1032 倍を超えると記録されています）"},
        // A member larger than the free space is refused before the disk fills.
        HostileCase{"member_larger_than_the_free_space",
                    [](const fs::path& b) { write_sparse_zip(b, "data.copc.laz", 15ull << 40); },
                    Read::extract_copc, "展開失敗: 空き容量が足りません（フォルダー「…"},
        HostileCase{"central_directory_of_three_gib",
                    [](const fs::path& b) {
                      std::string end;
                      put_u32(end, END_RECORD_SIG);
                      put_u16(end, 0);
                      put_u16(end, 0);
                      put_u16(end, 1);
                      put_u16(end, 1);
                      put_u32(end, 3u << 30);
                      put_u32(end, 0);
                      put_u16(end, 0);
                      auto fd = platform::open_file(b, O_WRONLY | O_CREAT | O_TRUNC);
                      ASSERT_TRUE(platform::pwrite_all(fd->get(), end.data(), end.size(), 3u << 30));
                    },
                    Read::member_index,
                    "zip open失敗: ZIP ファイル「{bundle}」が壊れています（中央ディレクトリが大きすぎます）"},
        // Read as the first by one reader and the last by another: refused.
        HostileCase{"two_documents",
                    [](const fs::path& b) {
                      write_file(b, build_zip({{"data.copc.laz", "c"},
                                               {"project.json", "{\"a\": 1}"},
                                               {"project.json", "{\"a\": 2}"}}));
                    },
                    Read::document,
                    "zip open失敗: ZIP ファイル「{bundle}」が壊れています（同じ名前のメンバー「project.json」が二つあります）"},
        HostileCase{"member_range_past_the_end",
                    [](const fs::path& b) {
                      const std::string zip = build_zip({{"data.copc.laz", "copc"}, {"project.json", "{}"}});
                      write_file(b, with_central_field(with_central_field(zip, "data.copc.laz", 20, 1 << 20),
                                                       "data.copc.laz", 24, 1 << 20));
                    },
                    Read::member_index,
                    "zip open失敗: ZIP ファイル「{bundle}」が壊れています（メンバー「data.copc.laz」がファイルの終わりを越えています）"},
        // A reader that walks the local headers would take other bytes for the document.
        HostileCase{"document_whose_local_header_records_other_sizes",
                    [](const fs::path& b) {
                      const std::string zip = build_zip({{"data.copc.laz", "copc"}, {"project.json", "{}"}});
                      write_file(b, with_local_field(with_local_field(zip, "project.json", 18, 7), "project.json", 22, 7));
                    },
                    Read::document,
                    "zip open失敗: ZIP ファイル「{bundle}」が壊れています（メンバー「project.json」の大きさが見出しと中央ディレクトリで食い違っています）"},
        // A FIFO would block open(2) until a writer came.
        HostileCase{"fifo", [](const fs::path& b) { ASSERT_EQ(::mkfifo(b.c_str(), 0644), 0); },
                    Read::member_index, "open failed: 「{bundle}」は通常のファイルではありません（名前付きパイプです）"},
        HostileCase{"fifo_document", [](const fs::path& b) { ASSERT_EQ(::mkfifo(b.c_str(), 0644), 0); },
                    Read::document, "open failed: 「{bundle}」は通常のファイルではありません（名前付きパイプです）"},
        HostileCase{"device",
                    [](const fs::path& b) { fs::create_symlink("/dev/zero", b); },
                    Read::extract_copc, "open failed: 「{bundle}」は通常のファイルではありません（装置です）"},
        HostileCase{"folder", [](const fs::path& b) { fs::create_directory(b); },
                    Read::member_index, "open failed: 「{bundle}」は通常のファイルではありません（フォルダーです）"}),
    [](const auto& info) { return std::string(info.param.id); });

// A compressed member's recorded size against what its method can make of its bytes:
// deflate 1032 bytes of each, however few; the other methods 4096, or 16 MiB.
struct ClaimCase {
  const char* id;
  std::uint16_t method;
  std::uint64_t (*claim)(std::uint64_t compressed_size);  // the size the directory records
  const char* refused_past;                                // the ratio told, or none: read
  friend void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.id; }
};

class RecordedSize : public lumivex::testing::Scratch, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(RecordedSize, IsHeldToWhatItsMethodCanMake) {
  const ClaimCase& c = GetParam();
  const std::string data(4000, 'c');
  const std::uint64_t claimed = c.claim(compress_for_zip(data, c.method).size());
  const fs::path bundle = path("b.pcproj");
  // Recorded alike in the local header and the directory.
  const std::string zip = with_local_field(build_zip({{"data.copc.laz", data, c.method}}), "data.copc.laz", 22,
                                           static_cast<std::uint32_t>(claimed));
  write_file(bundle, with_central_field(zip, "data.copc.laz", 24, static_cast<std::uint32_t>(claimed)));
  auto fd = platform::open_file(bundle, O_RDONLY);
  ASSERT_TRUE(fd);
  auto archive = ZipArchive::read(fd->get(), bundle);
  if (!c.refused_past) {
    EXPECT_TRUE(archive) << archive.error();
    return;
  }
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error(), "ZIP ファイル「" + bundle.string() + "」が壊れています（メンバー「data.copc.laz」の展開後の大きさが圧縮後の " +
                                 c.refused_past + " 倍を超えると記録されています）");
}

constexpr std::uint64_t SIXTEEN_MIB = std::uint64_t{16} << 20;

INSTANTIATE_TEST_SUITE_P(
    Methods, RecordedSize,
    ::testing::Values(
        ClaimCase{"deflate_at_its_bound", METHOD_DEFLATE, [](std::uint64_t c) { return 1032 * c; }, nullptr},
        ClaimCase{"deflate_past_its_bound", METHOD_DEFLATE, [](std::uint64_t c) { return 1032 * c + 1; }, "1032"},
        ClaimCase{"bzip2_at_the_floor", METHOD_BZIP2, [](std::uint64_t) { return SIXTEEN_MIB; }, nullptr},
        ClaimCase{"bzip2_past_the_floor", METHOD_BZIP2, [](std::uint64_t) { return SIXTEEN_MIB + 1; }, "4096"},
        ClaimCase{"lzma_at_the_floor", METHOD_LZMA, [](std::uint64_t) { return SIXTEEN_MIB; }, nullptr},
        ClaimCase{"lzma_past_the_floor", METHOD_LZMA, [](std::uint64_t) { return SIXTEEN_MIB + 1; }, "4096"},
        ClaimCase{"zstd_at_the_floor", METHOD_ZSTD, [](std::uint64_t) { return SIXTEEN_MIB; }, nullptr},
        ClaimCase{"zstd_past_the_floor", METHOD_ZSTD, [](std::uint64_t) { return SIXTEEN_MIB + 1; }, "4096"}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace lumivex::bundle
