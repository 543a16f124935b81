// The exact bytes of bundles as written: member order, ZIP64 form of the COPC member
// with its data at byte 63, the padded document, DOS times, directory and end records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "bundle/bundle_writer.hpp"
#include "bundle/zip_format.hpp"
#include "bundle/zip_reader.hpp"
#include "bundle/zip_writer.hpp"
#include "platform/file.hpp"
#include "support/scratch.hpp"

namespace lumivex::bundle {
namespace {

using lumivex::testing::ramp;
using lumivex::testing::read_file;
using lumivex::testing::write_file;

// 2024-03-05 14:07:09 UTC; in MS-DOS form the seconds drop to 8.
constexpr std::int64_t WRITTEN_AT = 1709647629;
// Hour from bit 11, minute from bit 5, and the seconds halved in the low five bits: 9 / 2 = 4.
constexpr std::uint16_t DOS_TIME = (14 << 11) | (7 << 5) | 4;
// Years count from 1980, so 2024 is stored as 44; month and day are stored as they are.
constexpr std::uint16_t DOS_DATE = (44 << 9) | (3 << 5) | 5;

// nlohmann::json sorts object keys, so "classes" comes first in the text although it is listed
// second here.
const nlohmann::json NEW_PROJECT = {{"editLog", nlohmann::json::array()},
                                    {"classes", nlohmann::json::object()}};
const std::string NEW_PROJECT_TEXT = "{\n  \"classes\": {},\n  \"editLog\": []\n}";

// The put functions append, so each helper starts from an empty string and its result can be
// joined with +. This lets a record be spelled out field by field in file order.
std::string le16(std::uint16_t v) { std::string s; put_u16(s, v); return s; }
std::string le32(std::uint32_t v) { std::string s; put_u32(s, v); return s; }
std::string le64(std::uint64_t v) { std::string s; put_u64(s, v); return s; }
std::uint32_t crc(const std::string& s) { return crc32_update(0, s.data(), s.size()); }

// Fixture that runs write_bundle on files in the scratch folder and hands back the finished
// archive's bytes. The archive stays at out.pcproj, where tests open it again with ZipArchive.
class BundleLayout : public lumivex::testing::Scratch {
 protected:
  // Writes a bundle with the fixed clock; the overlay's declared size may differ from
  // its bytes, since it only chooses the member's form.
  std::string write(const nlohmann::json& project, const std::string& copc,
                    const std::optional<std::pair<std::string, std::uint64_t>>& overlay = {},
                    const std::optional<std::string>& seg = {}) {
    write_file(path("in.copc.laz"), copc);
    auto copc_fd = platform::open_file(path("in.copc.laz"), O_RDONLY);
    // Declared outside the block below because the source is built from the raw descriptor: the
    // owner has to stay open until write_bundle has returned.
    std::optional<platform::UniqueFd> overlay_fd;
    std::optional<MemberSource> overlay_source;
    if (overlay) {
      write_file(path("in.ovl"), overlay->first);
      overlay_fd = std::move(*platform::open_file(path("in.ovl"), O_RDONLY));
      overlay_source = MemberSource{ByteSource::whole_file(overlay_fd->get()), overlay->second};
    }
    std::optional<std::filesystem::path> seg_path;
    if (seg) {
      write_file(path("in.seg"), *seg);
      seg_path = path("in.seg");
    }
    auto written = write_bundle(path("out.pcproj"), project, ByteSource::whole_file(copc_fd->get()),
                                overlay_source, seg_path, platform::fixed_clock(WRITTEN_AT));
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns a string.
    EXPECT_TRUE(written) << (written ? "" : written.error());
    return read_file(path("out.pcproj"));
  }
};

// Builds the whole archive by hand, in file order: a local header and data for each member, the
// central directory, the end record. A change to a single field of the layout shows up here.
TEST_F(BundleLayout, NewProjectIsExactlyTheDocumentedBytes) {
  const std::string copc = "LASF-copc";
  const std::string bundle = write(NEW_PROJECT, copc);

  std::string doc = NEW_PROJECT_TEXT;
  // Guards the literal above: lines of 2, 17 and 16 bytes with their newlines, then the closing
  // brace.
  ASSERT_EQ(doc.size(), 36u);
  // Twice 36 bytes is far below the 4 MiB minimum, so the minimum decides the size and blanks fill
  // the rest.
  doc.resize(4194304, ' ');

  std::string expected;
  // data.copc.laz: ZIP64 form, sizes in the 20-byte extra field.
  expected += le32(0x04034b50) + le16(45) + le16(0) + le16(0) + le16(DOS_TIME) + le16(DOS_DATE) +
              le32(crc(copc)) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF) + le16(13) + le16(20) +
              "data.copc.laz" + le16(1) + le16(16) + le64(copc.size()) + le64(copc.size());
  // 30 bytes of fixed header, 13 of name and 20 of extra field, which is 4 of id and length plus
  // two sizes of 8 bytes.
  ASSERT_EQ(expected.size(), 63u);
  expected += copc;
  // Taken before the header is appended, because the directory has to point at the header's first
  // byte: 63 + 9 = 72.
  const std::uint32_t doc_header = static_cast<std::uint32_t>(expected.size());
  // The plain form: version 10, real sizes in the 32-bit fields and no extra field.
  expected += le32(0x04034b50) + le16(10) + le16(0) + le16(0) + le16(DOS_TIME) + le16(DOS_DATE) +
              le32(crc(doc)) + le32(4194304) + le32(4194304) + le16(12) + le16(0) +
              "project.json" + doc;
  // The directory begins where the document ends: 72 + 30 + 12 + 4194304 = 4194418.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(expected.size());
  std::string cd;
  // The high byte 3 of the first version field means Unix, so the upper half of the external
  // attributes is a file mode, here a regular file with 0644. The header offset is 0 because this
  // member opens the file.
  cd += le32(0x02014b50) + le16(0x0300 | 45) + le16(45) + le16(0) + le16(0) + le16(DOS_TIME) +
        le16(DOS_DATE) + le32(crc(copc)) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF) + le16(13) +
        le16(20) + le16(0) + le16(0) + le16(0) + le32(0100644u << 16) + le32(0) +
        "data.copc.laz" + le16(1) + le16(16) + le64(copc.size()) + le64(copc.size());
  cd += le32(0x02014b50) + le16(0x0300 | 10) + le16(10) + le16(0) + le16(0) + le16(DOS_TIME) +
        le16(DOS_DATE) + le32(crc(doc)) + le32(4194304) + le32(4194304) + le16(12) + le16(0) +
        le16(0) + le16(0) + le16(0) + le32(0100644u << 16) + le32(doc_header) + "project.json";
  expected += cd;
  // The counts, directory size and directory offset all fit their fields, so the ordinary end
  // record suffices although one member has the ZIP64 form.
  expected += le32(0x06054b50) + le16(0) + le16(0) + le16(2) + le16(2) +
              le32(static_cast<std::uint32_t>(cd.size())) + le32(cd_offset) + le16(0);

  ASSERT_EQ(bundle.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of over 4 MiB.
  EXPECT_TRUE(bundle == expected);
  EXPECT_FALSE(std::filesystem::exists(path("out.pcproj.tmp")));
}

// The length of the pretty-printed text and the member size it must lead to, which is the larger
// of 4 MiB and twice the text.
struct PaddingCase {
  const char* id;
  std::size_t text_size;
  std::uint64_t member_size;
  // GoogleTest finds this by its name and prints the id in place of the struct's raw bytes.
  friend void PrintTo(const PaddingCase& c, std::ostream* os) { *os << c.id; }
};

class ProjectPadding : public BundleLayout,
                       public ::testing::WithParamInterface<PaddingCase> {};

TEST_P(ProjectPadding, MemberIsTwiceTheTextAndAtLeastFourMebibytes) {
  // {"a": "xxx"} pretty-printed is 13 bytes plus the string.
  const std::size_t text_size = GetParam().text_size;
  // The text must be at least 13 bytes, or the unsigned subtraction would wrap; the smallest case,
  // 14, gives a string of one character.
  const nlohmann::json doc = {{"a", std::string(text_size - 13, 'x')}};
  const std::string bundle = write(doc, "copc");
  platform::UniqueFd fd = std::move(*platform::open_file(path("out.pcproj"), O_RDONLY));
  auto archive = ZipArchive::read(fd.get(), path("out.pcproj"));
  ASSERT_TRUE(archive);
  const ZipEntry* member = *archive->find("project.json");
  EXPECT_EQ(member->size, GetParam().member_size);
  const std::uint64_t at = *archive->data_offset(*member);
  EXPECT_EQ(bundle.substr(at, text_size), doc.dump(2));
  // Only blanks may follow the text, so the first other byte is the one just past the member,
  // where the central directory starts.
  EXPECT_EQ(bundle.find_first_not_of(' ', at + text_size), at + member->size);
}

// The rule changes over at half the minimum: 2097152 bytes doubled are exactly 4 MiB, and one byte
// more gives 4194306.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ProjectPadding,
    ::testing::Values(PaddingCase{"small", 14, 4194304},
                      PaddingCase{"half_of_minimum", 2097152, 4194304},
                      PaddingCase{"one_past_half", 2097153, 4194306}),
    [](const auto& info) { return std::string(info.param.id); });

// The size announced to the writer, and the version and extra field length expected in the
// member's local header.
struct FormCase {
  const char* id;
  std::uint64_t declared_size;
  std::uint16_t version;
  std::uint16_t extra_len;
  friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.id; }
};

class OverlayForm : public BundleLayout, public ::testing::WithParamInterface<FormCase> {};

// Announces sizes around 4 GiB while writing 100 bytes, so the choice of form is tested without
// large files.
TEST_P(OverlayForm, ZipSixtyFourFormOnlyAboveFourGibibytes) {
  const std::string overlay = ramp(100);
  const std::string bundle = write(NEW_PROJECT, "copc", std::pair(overlay, GetParam().declared_size));
  platform::UniqueFd fd = std::move(*platform::open_file(path("out.pcproj"), O_RDONLY));
  auto archive = ZipArchive::read(fd.get(), path("out.pcproj"));
  ASSERT_TRUE(archive);
  const ZipEntry* member = *archive->find("overlay.ovl");
  const char* header = bundle.data() + member->header_offset;
  // In a local header the version lies at offset 4 and the extra field's length at offset 28.
  EXPECT_EQ(get_u16(header + 4), GetParam().version);
  EXPECT_EQ(get_u16(header + 28), GetParam().extra_len);
  // The directory records the bytes really written, not the size announced beforehand.
  EXPECT_EQ(member->size, overlay.size());
  std::string out;
  ASSERT_TRUE(archive->read_member(*member, [&](const char* d, std::size_t n) {
    out.append(d, n);
    return platform::Result<void>();
  }));
  EXPECT_EQ(out, overlay);
}

// 4294967295 is the greatest 32-bit number and still takes the plain form; one more takes version
// 45 and the 20-byte field.
INSTANTIATE_TEST_SUITE_P(
    DeclaredSizes, OverlayForm,
    ::testing::Values(FormCase{"largest_plain", 4294967295ull, 10, 0},
                      FormCase{"smallest_zip64", 4294967296ull, 45, 20}),
    [](const auto& info) { return std::string(info.param.id); });

TEST_F(BundleLayout, MembersComeInOrderWithTheirOwnBytes) {
  const std::string copc = ramp(5000, 1), overlay = ramp(777, 2), seg = ramp(3333, 3);
  write(NEW_PROJECT, copc, std::pair(overlay, overlay.size()), seg);
  platform::UniqueFd fd = std::move(*platform::open_file(path("out.pcproj"), O_RDONLY));
  auto archive = ZipArchive::read(fd.get(), path("out.pcproj"));
  ASSERT_TRUE(archive);
  std::vector<std::string> names;
  for (const ZipEntry& e : archive->entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"data.copc.laz", "project.json", "overlay.ovl",
                                             "segment.seg"}));
  // This offset depends only on the first member's own header, 30 + 13 + 20 bytes, so the members
  // behind it cannot move it.
  EXPECT_EQ(*archive->data_offset(archive->entries()[0]), 63u);
  const std::string bundle = read_file(path("out.pcproj"));
  EXPECT_EQ(bundle.substr(*archive->data_offset(archive->entries()[2]), overlay.size()), overlay);
  EXPECT_EQ(bundle.substr(*archive->data_offset(archive->entries()[3]), seg.size()), seg);
}

TEST_F(BundleLayout, HeadersPastFourGibibytesCarryTheirOffsetInTheExtraField) {
  // Members written after a 4 GiB hole: every header offset needs 64 bits.
  constexpr std::uint64_t START = 0x100000000ull + 5;
  auto fd = platform::open_file(path("high.zip"), O_RDWR | O_CREAT | O_TRUNC);
  // Seeking past the end of an empty file leaves a hole, which takes no room on file systems with
  // sparse files. The writer continues from there, and the offsets it records count from the start
  // of the file.
  ASSERT_EQ(::lseek(fd->get(), static_cast<off_t>(START), SEEK_SET), static_cast<off_t>(START));
  ZipWriter zip(fd->get(), platform::fixed_clock(WRITTEN_AT));
  // The second argument chooses the ZIP64 form for the sizes: true for this member, false for the
  // document below.
  ASSERT_TRUE(zip.start_member("data.copc.laz", true));
  ASSERT_TRUE(zip.write("abc", 3));
  ASSERT_TRUE(zip.start_member("project.json", false));
  ASSERT_TRUE(zip.write("{}", 2));
  ASSERT_TRUE(zip.finish());

  // Each sum is header, name, extra field and data. The first extra field is 4 + 3 * 8 = 28 bytes,
  // two sizes and an offset; the second is 4 + 8 = 12, the offset alone. That puts b at 4294967375
  // and cd at 4294967431.
  const std::uint64_t a = START, b = a + 30 + 13 + 28 + 3, cd = b + 30 + 12 + 12 + 2;
  const std::string times = le16(DOS_TIME) + le16(DOS_DATE);
  std::string expected =
      le32(0x04034b50) + le16(45) + le16(0) + le16(0) + times + le32(crc("abc")) +
      le32(0xFFFFFFFF) + le32(0xFFFFFFFF) + le16(13) + le16(28) + "data.copc.laz" + le16(1) +
      le16(24) + le64(3) + le64(3) + le64(a) + "abc";
  // The sizes stay in their 32-bit fields here, so the extra field holds nothing but the offset.
  expected += le32(0x04034b50) + le16(10) + le16(0) + le16(0) + times + le32(crc("{}")) +
              le32(2) + le32(2) + le16(12) + le16(12) + "project.json" + le16(1) + le16(8) +
              le64(b) + "{}";
  std::string dir;
  // An offset field of 0xFFFFFFFF sends the reader to the extra field, where the values stand in
  // fixed order: size, compressed size, header offset.
  dir += le32(0x02014b50) + le16(0x0300 | 45) + le16(45) + le16(0) + le16(0) + times +
         le32(crc("abc")) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF) + le16(13) + le16(28) + le16(0) +
         le16(0) + le16(0) + le32(0100644u << 16) + le32(0xFFFFFFFF) + "data.copc.laz" +
         le16(1) + le16(24) + le64(3) + le64(3) + le64(a);
  dir += le32(0x02014b50) + le16(0x0300 | 10) + le16(10) + le16(0) + le16(0) + times +
         le32(crc("{}")) + le32(2) + le32(2) + le16(12) + le16(12) + le16(0) + le16(0) +
         le16(0) + le32(0100644u << 16) + le32(0xFFFFFFFF) + "project.json" + le16(1) +
         le16(8) + le64(b);
  expected += dir;
  const std::uint64_t record = cd + dir.size();
  // The 44 counts the bytes after the signature and this length itself: 2 + 2 + 4 + 4 + 4 * 8.
  expected += le32(0x06064b50) + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(2) +
              le64(2) + le64(dir.size()) + le64(cd);
  // The locator lets a reader coming from the end of the file find the ZIP64 end record.
  expected += le32(0x07064b50) + le32(0) + le64(record) + le32(1);
  // Only the directory's offset is too large for its field; the counts and the directory's size
  // keep their real values.
  expected += le32(0x06054b50) + le16(0) + le16(0) + le16(2) + le16(2) +
              le32(static_cast<std::uint32_t>(dir.size())) + le32(0xFFFFFFFF) + le16(0);

  std::string written(expected.size(), '\0');
  ASSERT_TRUE(platform::pread_exact(fd->get(), written.data(), written.size(), START));
  EXPECT_TRUE(written == expected);
  // Nothing may follow the end record.
  EXPECT_EQ(*platform::file_size(fd->get()), START + expected.size());

  // The reader must also find its way back through the 64-bit offsets, not only the bytes match.
  auto archive = ZipArchive::read(fd->get(), path("high.zip"));
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->entries()[0].header_offset, a);
  EXPECT_EQ(*archive->data_offset(archive->entries()[1]), b + 30 + 12 + 12);
}

struct DosCase {
  const char* id;
  std::int64_t unix_secs;
  std::uint16_t time;
  std::uint16_t date;
  friend void PrintTo(const DosCase& c, std::ostream* os) { *os << c.id; }
};

class DosTimes : public ::testing::TestWithParam<DosCase> {};

// Times that the format cannot hold become its first moment, 1980-01-01 00:00:00.
TEST_P(DosTimes, UtcInTwoSecondStepsAndOutOfRangeAs1980) {
  const DosTime t = dos_time(platform::fixed_clock(GetParam().unix_secs)());
  EXPECT_EQ(t.time, GetParam().time);
  EXPECT_EQ(t.date, GetParam().date);
}

// The year has seven bits, so 1980 + 127 = 2107 is the last one. Its final second, 23:59:59, is
// stored with 59 / 2 = 29, and the second after it falls back to 1980, as does the one before 1980
// began.
INSTANTIATE_TEST_SUITE_P(
    Clock, DosTimes,
    ::testing::Values(DosCase{"ordinary", WRITTEN_AT, DOS_TIME, DOS_DATE},
                      DosCase{"first_dos_second", 315532800, 0, (1 << 5) | 1},
                      DosCase{"before_1980", 315532799, 0, (1 << 5) | 1},
                      DosCase{"before_1970", -86400, 0, (1 << 5) | 1},
                      DosCase{"end_of_2107", 4354819199, (23 << 11) | (59 << 5) | 29,
                              (127 << 9) | (12 << 5) | 31},
                      DosCase{"year_2108", 4354819200, 0, (1 << 5) | 1}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace lumivex::bundle
