// Reading bundles: member offsets, the project document, extraction, and bundles that
// other tools rewrote with compressed members; corrupt input gives messages.
#include <gtest/gtest.h>

#include "bundle/bundle_reader.hpp"
#include "bundle/bundle_writer.hpp"
#include "bundle/project_text.hpp"
#include "bundle/zip_format.hpp"
#include "support/scratch.hpp"
#include "support/zip_fixture.hpp"

namespace lumivex::bundle {
namespace {

using lumivex::testing::build_zip;
using lumivex::testing::FixtureMember;
using lumivex::testing::ramp;
using lumivex::testing::read_file;
using lumivex::testing::write_file;

// The name has characters outside ASCII, so comparing documents also checks that UTF-8 survives
// writing and reading.
const nlohmann::json PROJECT = {{"classes", nlohmann::json::object()},
                                {"editLog", nlohmann::json::array()},
                                {"name", "現場A"}};

// Fixture for tests that write a bundle and read it back. make_bundle goes through the real
// writer; tests that need a damaged or compressed archive build one with build_zip instead.
class BundleReading : public lumivex::testing::Scratch {
 protected:
  std::filesystem::path make_bundle(const std::string& copc,
                                    const std::optional<std::string>& overlay,
                                    const std::optional<std::string>& seg = {}) {
    write_file(path("in.copc.laz"), copc);
    std::optional<std::filesystem::path> overlay_path, seg_path;
    // emplace returns a reference to the path it has just stored, so one statement sets the
    // optional and names the file to write. Without an overlay the optional stays empty and the
    // bundle gets no such member.
    if (overlay) write_file(overlay_path.emplace(path("in.ovl")), *overlay);
    if (seg) write_file(seg_path.emplace(path("in.seg")), *seg);
    const auto out = path("p.pcproj");
    auto written = bundle_from_files(out, PROJECT, path("in.copc.laz"), overlay_path, seg_path);
    EXPECT_TRUE(written) << (written ? "" : written.error());
    return out;
  }

  // Gives an empty string for a success, so a call that should fail but does not shows up as a
  // wrong message, and error() is not asked of a result that holds a value.
  std::string error_of(const auto& result) { return result ? "" : result.error(); }

  // Reads the document through a freshly opened archive, as the commands do.
  Result<nlohmann::json> document(const std::filesystem::path& bundle) {
    auto opened = open_bundle(bundle);
    // The two results hold different value types, so the error is wrapped again to pass through.
    if (!opened) return platform::Failure{opened.error()};
    return read_project_json(bundle, opened->archive);
  }
};

// Checks the index against the file itself: the bytes at the reported offset must be the overlay
// that went in.
TEST_F(BundleReading, IndexGivesCopcAtSixtyThreeAndTheOverlayRange) {
  const std::string overlay = ramp(1000, 7);
  const auto bundle = make_bundle(ramp(4096), overlay);
  auto index = member_index(bundle);
  ASSERT_TRUE(index) << error_of(index);
  EXPECT_EQ(index->copc_offset, 63u);
  ASSERT_TRUE(index->overlay);
  EXPECT_EQ(index->overlay->length, overlay.size());
  EXPECT_EQ(read_file(bundle).substr(index->overlay->offset, overlay.size()), overlay);
  EXPECT_FALSE(index->seg);
  const nlohmann::json reply = to_json(*index);
  // The reply's keys come out sorted, so "length" precedes "offset", and the segment the bundle
  // lacks is written as null and not left out.
  EXPECT_EQ(reply.dump(), "{\"copcOffset\":63,\"overlay\":{\"length\":1000,\"offset\":" +
                              std::to_string(index->overlay->offset) + "},\"seg\":null}");
}

// The text is far shorter than 2 MiB, so its member is filled with blanks to 4 MiB. Those blanks
// must not disturb parsing.
TEST_F(BundleReading, PaddedDocumentReadsAsTheTextAlone) {
  const auto bundle = make_bundle("copc", std::nullopt);
  auto doc = document(bundle);
  ASSERT_TRUE(doc) << error_of(doc);
  EXPECT_EQ(*doc, PROJECT);
}

// The writer pads its largest document to twice the text, and that padding counts toward
// what a reader takes: the bundle still opens.
TEST_F(BundleReading, LargestDocumentTheWriterPadsIsRead) {
  // {"a": "…"} is 13 bytes of pretty text around the string.
  const nlohmann::json largest = {{"a", std::string(MAX_PROJECT_TEXT - 13, 'x')}};
  // The string leaves room for the 13 bytes around it, so the text is exactly MAX_PROJECT_TEXT
  // long, the most the writer is expected to accept here.
  write_file(path("in.copc.laz"), "copc");
  ASSERT_TRUE(bundle_from_files(path("p.pcproj"), largest, path("in.copc.laz"), std::nullopt, std::nullopt));
  auto opened = open_bundle(path("p.pcproj"));
  ASSERT_TRUE(opened) << opened.error();
  // Ties the writer's padding to the reader's limit: if one of the two constants changed alone,
  // this or the read below would fail.
  EXPECT_EQ((*opened->archive.find("project.json"))->size, MAX_PROJECT_MEMBER);
  auto doc = read_project_json(path("p.pcproj"), opened->archive);
  ASSERT_TRUE(doc) << error_of(doc);
  // Compared inside EXPECT_TRUE so that a failure does not print two huge documents.
  EXPECT_TRUE(*doc == largest);
}

TEST_F(BundleReading, ExtractionCopiesMembersAndReplacesOldFiles) {
  const std::string copc = ramp(3 << 20, 3), seg = ramp(5000, 4);
  const auto bundle = make_bundle(copc, std::nullopt, seg);
  // Neither folder exists yet, so extraction has to create both levels.
  const auto out = path("x/y");
  auto copc_path = extract_copc(bundle, out, MemberCheck::none);
  ASSERT_TRUE(copc_path) << error_of(copc_path);
  EXPECT_EQ(read_file(*copc_path), copc);

  // A file with the member's name already lies in the folder and has to give way to the extracted
  // one.
  write_file(out / "segment.seg", "old and longer than nothing");
  auto seg_path = extract_member(bundle, "segment.seg", out, MemberCheck::none);
  // There are two layers to test: the result tells whether extraction failed, the optional inside
  // it whether the bundle has such a member.
  ASSERT_TRUE(seg_path && *seg_path);
  EXPECT_EQ(read_file(**seg_path), seg);

  // A member that is absent is no error for extract_member: it succeeds with an empty optional and
  // does not create the target folder.
  auto missing = extract_member(bundle, "overlay.ovl", path("never"), MemberCheck::none);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(std::filesystem::exists(path("never")));
}

TEST_F(BundleReading, FileThatIsNoZipFailsAtZipOpen) {
  write_file(path("not.pcproj"), "{\"legacy\": true}");
  const auto bundle = path("not.pcproj");
  // The index and both kinds of extraction open the archive first, so all three must report the
  // same step.
  for (const std::string& message :
       {error_of(member_index(bundle)), error_of(extract_member(bundle, "overlay.ovl", dir_, MemberCheck::none)),
        error_of(extract_copc(bundle, dir_, MemberCheck::none))})
    EXPECT_TRUE(message.starts_with("zip open失敗: ")) << message;
  // A file that is not there fails one step earlier, at opening, and has a different prefix.
  EXPECT_TRUE(error_of(member_index(path("absent"))).starts_with("open failed: "));
}

// The COPC member is required, so its absence is an error, unlike that of the overlay above.
TEST_F(BundleReading, ArchiveWithoutCopcFailsAfterMakingTheFolder) {
  write_file(path("b.pcproj"), build_zip({{"project.json", "{}"}}));
  const std::string missing = "COPC 無し: ZIP ファイル「" + path("b.pcproj").string() + "」にメンバー「data.copc.laz」がありません";
  EXPECT_EQ(error_of(member_index(path("b.pcproj"))), missing);
  // extract_copc creates its folder before it looks for the member, so the folder is there
  // although the call failed.
  EXPECT_EQ(error_of(extract_copc(path("b.pcproj"), path("made"), MemberCheck::none)), missing);
  EXPECT_TRUE(std::filesystem::is_directory(path("made")));
}

// The last value of the fixture member makes its recorded checksum wrong. A stored document is
// accepted all the same, and the blanks behind the JSON do no harm.
TEST_F(BundleReading, StoredDocumentWithStaleCrcIsStillRead) {
  write_file(path("b.pcproj"),
             build_zip({{"data.copc.laz", "c"}, {"project.json", "{\"a\": 1}  ", 0, true}}));
  auto doc = document(path("b.pcproj"));
  ASSERT_TRUE(doc) << error_of(doc);
  EXPECT_EQ((*doc)["a"], 1);
}

// Method 8 is deflate. The same wrong checksum that a stored document gets away with is an error
// once the bytes had to be decompressed.
TEST_F(BundleReading, DeflatedDocumentWithWrongCrcFails) {
  write_file(path("b.pcproj"),
             build_zip({{"data.copc.laz", "c"}, {"project.json", "{\"a\": 1}", 8, true}}));
  EXPECT_EQ(error_of(document(path("b.pcproj"))),
            "ZIP ファイル「" + path("b.pcproj").string() + "」が壊れています（メンバー「project.json」のチェックサムが合いません）");
}

// Other readers would stop at the end of the file; the archive is refused as a whole.
TEST_F(BundleReading, DocumentSizeBeyondTheFileIsRefused) {
  // With a single member the directory entry is found from the end: 22 bytes of end record, then
  // 46 bytes of entry and 12 of name.
  std::string zip = build_zip({{"project.json", "{\"a\": 1}"}});
  // The directory claims 2 GiB for the stored document.
  const std::size_t cd = zip.size() - 22 - (46 + 12);
  // Offsets 20 and 24 hold the compressed size and the size. Both are changed alike, because they
  // are equal for a stored member.
  for (std::size_t at : {cd + 20, cd + 24}) {
    zip[at] = 0;
    zip[at + 1] = 0;
    zip[at + 2] = 0;
    // The fields are little-endian, so 0x80 in the last byte makes 0x80000000, which is 2 GiB.
    zip[at + 3] = char(0x80);
  }
  write_file(path("b.pcproj"), zip);
  EXPECT_EQ(error_of(document(path("b.pcproj"))),
            "zip open失敗: ZIP ファイル「" + path("b.pcproj").string() +
                "」が壊れています（メンバー「project.json」がファイルの終わりを越えています）");
}

TEST_F(BundleReading, BadDocumentJsonSaysWhereItStopsBeingJson) {
  // The text breaks off after 6 bytes, and that is the position the message gives.
  write_file(path("b.pcproj"), build_zip({{"project.json", "{\"a\": "}}));
  EXPECT_EQ(error_of(document(path("b.pcproj"))),
            "project.json 解析失敗: 「" + path("b.pcproj").string() + "」のプロジェクト文書は JSON として読めません（6 バイト目）");
  // A bundle with no document at all is told apart from one whose document cannot be parsed.
  write_file(path("c.pcproj"), build_zip({{"data.copc.laz", "c"}}));
  EXPECT_EQ(error_of(document(path("c.pcproj"))),
            "project.json 無し: ZIP ファイル「" + path("c.pcproj").string() + "」にメンバー「project.json」がありません");
}

// A compression method by its number in the ZIP format, with the id used in the test's name.
struct MethodCase {
  const char* id;
  std::uint16_t method;
  friend void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.id; }
};

class CompressedMembers : public BundleReading,
                          public ::testing::WithParamInterface<MethodCase> {};

TEST_P(CompressedMembers, AreDecodedAndChecked) {
  // Compressible but not trivial, and larger than one read chunk.
  std::string copc;
  // The numbers repeat after 1013 lines, as 7 and 1013 have no common factor. At about 10 bytes a
  // line this makes some 400 KB.
  for (int i = 0; i < 40000; ++i) copc += "point " + std::to_string(i * 7 % 1013) + "\n";
  copc += ramp(3000);
  const std::string doc = PROJECT.dump(2);
  // All three members use the same method, so the document, the COPC data and the overlay each
  // pass through the decoder under test.
  write_file(path("b.pcproj"), build_zip({{"data.copc.laz", copc, GetParam().method},
                                          {"project.json", doc, GetParam().method},
                                          {"overlay.ovl", ramp(999), GetParam().method}}));
  auto read_doc = document(path("b.pcproj"));
  ASSERT_TRUE(read_doc) << error_of(read_doc);
  EXPECT_EQ(*read_doc, PROJECT);
  auto extracted = extract_copc(path("b.pcproj"), path("out"), MemberCheck::none);
  ASSERT_TRUE(extracted) << error_of(extracted);
  EXPECT_EQ(read_file(*extracted), copc);
  auto overlay = extract_member(path("b.pcproj"), "overlay.ovl", path("out"), MemberCheck::none);
  ASSERT_TRUE(overlay && *overlay);
  EXPECT_EQ(read_file(**overlay), ramp(999));
}

TEST_P(CompressedMembers, CorruptDataGivesAMessage) {
  std::string copc(200000, 'a');
  // The archive has one member, so every part but the compressed data has a known length and the
  // data can be located by arithmetic.
  std::string zip = build_zip({{"data.copc.laz", copc, GetParam().method}});
  // Damage the middle of the compressed bytes.
  const std::size_t data_at = 30 + 13;
  // What remains after the local header and name, the directory entry of 46 + 13 bytes and the end
  // record of 22.
  const std::size_t packed = zip.size() - data_at - (46 + 13) - 22;
  // Changes up to 8 bytes from the middle on. XOR with a value other than 0 is certain to alter
  // each of them. The headers stay whole, so the archive opens and the failure comes from
  // decoding.
  for (std::size_t i = data_at + packed / 2; i < data_at + packed / 2 + 8 && i < zip.size(); ++i)
    zip[i] = static_cast<char>(zip[i] ^ 0x5A);
  write_file(path("b.pcproj"), zip);
  // Only the beginning is compared, so one check serves all four decoders.
  EXPECT_TRUE(error_of(extract_copc(path("b.pcproj"), path("out"), MemberCheck::none)).starts_with("展開失敗: "));
}

// These are the method numbers of the ZIP format, written out as literals and not taken from the
// program's constants.
INSTANTIATE_TEST_SUITE_P(Methods, CompressedMembers,
                         ::testing::Values(MethodCase{"deflate", 8}, MethodCase{"bzip2", 12},
                                           MethodCase{"lzma", 14}, MethodCase{"zstd", 93}),
                         [](const auto& info) { return std::string(info.param.id); });

TEST_F(BundleReading, UnknownMethodIsAnExtractionFailure) {
  std::string zip = build_zip({{"data.copc.laz", "abc"}});
  // The directory entry follows the 30-byte header, 13 bytes of name and 3 of data, so it starts
  // at 46.
  const std::size_t central = 30 + 13 + 3;
  // The method is changed in both records, so they still agree and the unknown number is all that
  // is left to complain about.
  zip[8] = 99;             // local header method
  zip[central + 10] = 99;  // central entry method
  write_file(path("b.pcproj"), zip);
  EXPECT_EQ(error_of(extract_copc(path("b.pcproj"), path("out"), MemberCheck::none)),
            "展開失敗: ZIP ファイル「" + path("b.pcproj").string() +
                "」のメンバー「data.copc.laz」を展開できません（圧縮方式 99 番には対応していません）");
}

// Saves over the bundle it reads from. The COPC data has to come through unchanged at offset 63
// while the other members are replaced.
TEST_F(BundleReading, ResaveKeepsTheStoredCopcAndTakesTheNewOverlay) {
  const std::string copc = ramp(6 << 20, 9);
  // The old overlay has 10 bytes and the new one 500, so the length in the index tells which of
  // them was kept.
  const auto bundle = make_bundle(copc, ramp(10, 1), ramp(20, 2));
  write_file(path("new.ovl"), ramp(500, 5));
  nlohmann::json project = PROJECT;
  project["minReaderVersion"] = 2;
  auto saved = resave_with_overlay(bundle, project, path("new.ovl"), std::nullopt);
  ASSERT_TRUE(saved) << error_of(saved);
  auto index = member_index(bundle);
  ASSERT_TRUE(index);
  EXPECT_EQ(read_file(bundle).substr(63, copc.size()), copc);
  ASSERT_TRUE(index->overlay);
  EXPECT_EQ(index->overlay->length, 500u);
  EXPECT_FALSE(index->seg);  // not given again, not carried over
  // The document is the new one as well: the old project had no such key.
  EXPECT_EQ((*document(bundle))["minReaderVersion"], 2);
}

// A resave needs the COPC data stored uncompressed. The message asks the user to load the data
// again, and the refusal has to come before the bundle is touched.
TEST_F(BundleReading, ResaveOfADeflatedCopcIsRefusedAndWritesNothing) {
  write_file(path("b.pcproj"),
             build_zip({{"data.copc.laz", std::string(1000, 'c'), 8}, {"project.json", "{}"}}));
  const std::string before = read_file(path("b.pcproj"));
  EXPECT_EQ(error_of(resave_with_overlay(path("b.pcproj"), PROJECT, std::nullopt, std::nullopt)),
            "旧レイアウトのため保存できません（読み直して開き直してください）");
  // The file is compared byte for byte with its state before the call, and no temporary file may
  // be left beside it.
  EXPECT_EQ(read_file(path("b.pcproj")), before);
  EXPECT_FALSE(std::filesystem::exists(path("b.pcproj.tmp")));
}

TEST_F(BundleReading, FailedRenameLeavesNoTempFileAndTheOldDestination) {
  // A folder in the destination's place cannot be replaced by a file.
  std::filesystem::create_directories(path("dest.pcproj/inside"));
  // The COPC file is valid, so writing gets as far as the last step, where the finished temporary
  // file is renamed onto the destination.
  write_file(path("c.copc.laz"), "copc");
  const std::string message = error_of(bundle_from_copc(path("dest.pcproj"), PROJECT,
                                                        path("c.copc.laz")));
  EXPECT_TRUE(message.starts_with("保存の確定に失敗: ")) << message;
  EXPECT_FALSE(std::filesystem::exists(path("dest.pcproj.tmp")));
  // The folder and what it contains must survive the failed save.
  EXPECT_TRUE(std::filesystem::is_directory(path("dest.pcproj/inside")));
}

// Each call fails at a different step: opening the COPC file, examining the segment file, creating
// the output and turning the project into text.
TEST_F(BundleReading, WriterFailuresNameTheirStep) {
  write_file(path("c.copc.laz"), "copc");
  EXPECT_TRUE(error_of(bundle_from_copc(path("o.pcproj"), PROJECT, path("none")))
                  .starts_with("COPC open失敗: "));
  EXPECT_TRUE(error_of(bundle_from_files(path("o.pcproj"), PROJECT, path("c.copc.laz"),
                                         std::nullopt, path("none.seg")))
                  .starts_with("「" + path("none.seg").string() + "」を調べられません（ファイルまたはフォルダーがありません）"));
  EXPECT_TRUE(error_of(bundle_from_copc(path("no/such/dir/o.pcproj"), PROJECT, path("c.copc.laz")))
                  .starts_with("作成失敗: "));
  // The bytes 0xFF and 0xFE do not occur in UTF-8, so the project cannot be written as JSON text.
  const nlohmann::json bad_text = {{"name", std::string("\xff\xfe")}};
  EXPECT_TRUE(error_of(bundle_from_copc(path("o.pcproj"), bad_text, path("c.copc.laz")))
                  .find("UTF-8") != std::string::npos);
  // The calls that aimed at this path have all failed, and none may have left a bundle there.
  EXPECT_FALSE(std::filesystem::exists(path("o.pcproj")));
}

// A rebuild's own copies in the cache that cannot be opened again are told as the bundle not
// saved there, never by the copies' paths, which the user never chose.
TEST_F(BundleReading, CopiesInTheCacheAreNamedByTheBundle) {
  std::filesystem::create_directories(path("cache"));
  write_file(path("cache/data.copc.laz"), "copc");
  // The destination passed to the writer is site.pcproj in the scratch folder; this second path
  // serves for the messages, which name its folder and file.
  const auto saved_as = path("cache/site.pcproj");
  const std::string missing = "フォルダー「" + path("cache").string() + "」に「site.pcproj」を保存できません（ファイルまたはフォルダーがありません）";
  // The sources for one call and the message it must give; the id appears when a check fails.
  struct Case {
    const char* id;
    std::filesystem::path copc;
    std::optional<std::filesystem::path> overlay, seg;
    std::string told;
  };
  // Each case has exactly one source that does not exist, so the prefix shows which of them could
  // not be opened, while the rest of the message is the same for all three.
  const Case cases[] = {
      {"copc", path("cache/gone.copc.laz"), std::nullopt, std::nullopt, "COPC open失敗: " + missing},
      {"overlay", path("cache/data.copc.laz"), path("cache/gone.ovl"), std::nullopt, "overlay open失敗: " + missing},
      {"segment", path("cache/data.copc.laz"), std::nullopt, path("cache/gone.seg"), "塊ファイル open失敗: " + missing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(bundle_from_files(path("site.pcproj"), PROJECT, c.copc, c.overlay, c.seg, MemberCheck::none,
                                         saved_as)),
              c.told)
        << c.id;
    // Checked after each case, so a bundle left by one failure is not blamed on a later one.
    EXPECT_FALSE(std::filesystem::exists(path("site.pcproj"))) << c.id;
  }
}

}  // namespace
}  // namespace lumivex::bundle
