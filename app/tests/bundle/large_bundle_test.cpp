// A bundle larger than 4 GiB: the COPC member's ZIP64 form, a document header past
// 4 GiB with its 12-byte extra field, the ZIP64 end records, an in-place update through
// them, and other readers' view. Writes about 5 GB; run with the "large" label only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "bundle/bundle_reader.hpp"
#include "bundle/bundle_writer.hpp"
#include "bundle/project_update.hpp"
#include "bundle/zip_format.hpp"
#include "platform/file.hpp"
#include "support/command.hpp"
#include "support/scratch.hpp"

namespace lumivex::bundle {
namespace {

using lumivex::testing::have_tool;
using lumivex::testing::quote;
using lumivex::testing::run_command;
using lumivex::testing::write_file;

// Builds a bundle around a 5,000,000,000-byte member, more than the 4,294,967,295 that 32-bit ZIP
// fields can hold, and checks what follows it. SetUp makes a new bundle for each test from a
// sparse source and a small overlay, or skips when space is short. The tests then compare raw
// header bytes with computed positions, save a document and read it back, and hand the file to
// external tools.
constexpr std::uint64_t COPC_SIZE = 5'000'000'000ull;
// Room for the bundle plus 1 GiB: 6,073,741,824 bytes.
constexpr std::uint64_t SPACE_NEEDED = COPC_SIZE + (1ull << 30);

const nlohmann::json PROJECT = {{"classes", nlohmann::json::object()},
                                {"editLog", nlohmann::json::array()}};

class LargeBundle : public lumivex::testing::Scratch {
 protected:
  // The base SetUp has to run first, since dir_ is used right after it. A skip or a failed ASSERT
  // here also keeps the test body from running.
  void SetUp() override {
    Scratch::SetUp();
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(dir_.c_str(), &fs), 0);
    // f_bavail counts blocks of f_frsize bytes that an unprivileged user may take: 2,000,000
    // blocks of 4096 give 8,192,000,000. Widening before the multiplication avoids overflow where
    // the field is 32 bits wide.
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free_bytes < SPACE_NEEDED)
      GTEST_SKIP() << "needs " << SPACE_NEEDED << " bytes free in " << dir_ << ", has "
                   << free_bytes;
    // A sparse COPC: marks at both ends, a hole between.
    auto copc = platform::open_file(path("big.copc.laz"), O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(copc);
    ASSERT_EQ(::ftruncate(copc->get(), static_cast<off_t>(COPC_SIZE)), 0);
    ASSERT_TRUE(platform::pwrite_all(copc->get(), "LASF", 4, 0));
    // Falls on the last four bytes, from 4,999,999,996, so a copy that is cut short or shifted
    // loses the mark.
    ASSERT_TRUE(platform::pwrite_all(copc->get(), "END!", 4, COPC_SIZE - 4));
    write_file(path("o.ovl"), std::string(1000, '\2'));
    ASSERT_TRUE(bundle_from_files(bundle(), PROJECT, path("big.copc.laz"), path("o.ovl"),
                                  std::nullopt));
  }
  std::filesystem::path bundle() const { return path("big.pcproj"); }

  // Opens the bundle anew on each call and fails the test if fewer than n bytes can be read at
  // offset.
  std::string read_at(std::uint64_t offset, std::size_t n) {
    std::string s(n, '\0');
    auto fd = platform::open_file(bundle(), O_RDONLY);
    EXPECT_TRUE(platform::pread_exact(fd->get(), s.data(), n, offset));
    return s;
  }
};

TEST_F(LargeBundle, HeadersPastFourGibibytesCarryTheirOffsets) {
  const std::uint64_t size = std::filesystem::file_size(bundle());
  // The COPC data begins at 63 and nothing lies between it and the next header, which puts this
  // one at 5,000,000,063.
  const std::uint64_t doc_header = 63 + COPC_SIZE;
  // Fixed header, the 12-byte name "project.json", then the extra field.
  const std::string header = read_at(doc_header, 30 + 12 + 12);
  EXPECT_EQ(get_u32(header.data()), LOCAL_HEADER_SIG);
  EXPECT_EQ(get_u16(header.data() + 4), 10);
  // Extra field length: 2 bytes of id, 2 of length and one 8-byte value. The field therefore
  // starts at 30 + 12 = 42 and its value at 46.
  EXPECT_EQ(get_u16(header.data() + 28), 12);
  EXPECT_EQ(get_u16(header.data() + 42), ZIP64_EXTRA_ID);
  EXPECT_EQ(get_u16(header.data() + 44), 8);
  // The single value is the header's own offset; the document's sizes fit in 32 bits and need no
  // place here.
  EXPECT_EQ(get_u64(header.data() + 46), doc_header);

  // The file ends with the ZIP64 end record, its locator and the end record.
  const std::string tail = read_at(size - 22 - 20 - 56, 56 + 20 + 22);
  EXPECT_EQ(get_u32(tail.data()), ZIP64_END_RECORD_SIG);
  EXPECT_EQ(get_u32(tail.data() + 56), ZIP64_LOCATOR_SIG);
  // The locator's field at 8 gives the absolute position of the ZIP64 end record, 98 bytes before
  // the end of the file.
  EXPECT_EQ(get_u64(tail.data() + 56 + 8), size - 22 - 20 - 56);
  EXPECT_EQ(get_u32(tail.data() + 76), END_RECORD_SIG);
  // All ones in the 32-bit directory offset sends readers to the ZIP64 record for the real value.
  EXPECT_EQ(get_u32(tail.data() + 76 + 16), 0xFFFFFFFFu);

  auto index = member_index(bundle());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->copc_offset, 63u);
  ASSERT_TRUE(index->overlay);
  EXPECT_EQ(read_at(index->overlay->offset, 1000), std::string(1000, '\2'));
  EXPECT_EQ(read_at(63 + COPC_SIZE - 4, 4), "END!");
}

TEST_F(LargeBundle, DocumentIsUpdatedInPlaceThroughTheZip64Records) {
  const std::uint64_t size = std::filesystem::file_size(bundle());
  nlohmann::json doc = PROJECT;
  doc["editLog"].push_back({{"ops", {{{"op", "seg"}}}}, {"targetClass", 2}});
  auto saved = save_project_json(bundle(), doc, path("cache"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->way, SaveWay::in_place);
  // An unchanged size shows that nothing was appended or rebuilt.
  EXPECT_EQ(std::filesystem::file_size(bundle()), size);
  auto opened = open_bundle(bundle());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*read_project_json(bundle(), opened->archive), doc);
  const ZipEntry* member = *opened->archive.find("project.json");
  // The callback throws the data away; reading the member to its end is what checks its CRC-32
  // against the updated text.
  EXPECT_TRUE(opened->archive.read_member(*member, [](const char*, std::size_t) {
    return platform::Result<void>();
  }));
}

TEST_F(LargeBundle, OtherReadersAcceptIt) {
  const auto python = run_command(std::string(LUMIVEX_TEST_PYTHON) + " " + LUMIVEX_ZIP_ORACLE +
                                  " inspect " + quote(bundle()));
  // Has to be an ASSERT: the parse below throws on output that is not JSON.
  ASSERT_EQ(python.status, 0) << python.output;
  const auto seen = nlohmann::json::parse(python.output);
  EXPECT_TRUE(seen["bad"].is_null());
  EXPECT_EQ(seen["members"][0]["size"], COPC_SIZE);
  // The overlay is third, after the COPC data and the document, so its offset also lies past 4
  // GiB.
  EXPECT_EQ(seen["members"][2]["offset"], member_index(bundle())->overlay->offset);
  if (have_tool("unzip")) {
    const auto unzip = run_command("unzip -tq " + quote(bundle()));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
  }
  // Tests with the first 7-Zip command found and stops; with neither present the test still passes
  // on the other readers.
  for (const char* seven_zip : {"7zz", "7z"}) {
    if (!have_tool(seven_zip)) continue;
    const auto tested = run_command(std::string(seven_zip) + " t " + quote(bundle()));
    EXPECT_EQ(tested.status, 0) << tested.output;
    break;
  }
}

}  // namespace
}  // namespace lumivex::bundle
