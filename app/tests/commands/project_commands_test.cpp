/*
 * Builds project bundles in a sandbox, sends them to the project commands through call, and checks
 * the answers down to the wording of refusals. A bundle is a zip with the project text, a COPC
 * point file and, where given, an overlay and a segment file. It is first written with stored
 * members; rezip then makes copies with chosen members compressed or left out. Ranges in a reply
 * are read back through read_range, while extracted members are looked up in the cache directory.
 */
#include "commands/project_commands.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "bundle/layout.hpp"
#include "bundle/project_text.hpp"
#include "bundle/zip_reader.hpp"
#include "commands/bundles.hpp"
#include "commands/call.hpp"
#include "commands/project_reads.hpp"
#include "commands/whole_file.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"

namespace lumivex::commands {
namespace {
namespace fs = std::filesystem;
using testing::call;
using testing::member_bytes;
using testing::opened_project;
using testing::range_bytes;

// Members initialise in the order they are declared, so the sandbox must stay first: the files
// below are written into it. The byte strings must likewise stand before the files made from them.
class ProjectCommandsTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  const fs::path cache = platform::process_temp_dir().value();
  // The ramp makes the file long enough for ReadRangeEdges: offset 299990 lies inside it and
  // 400000 past its end.
  const std::string copc_bytes = testing::copc_file(300) + testing::ramp(300000);
  // Overlay and segment file must describe 300 points, as the COPC does. An overlay built for 299
  // is refused on opening, as the overlay_of_another_cloud case shows.
  const std::string overlay_bytes = testing::overlay_file(300);
  const std::string seg_bytes = testing::segment_file(300);
  const fs::path copc = testing::make_file(box.root() / "in.copc.laz", copc_bytes);
  const fs::path overlay = testing::make_file(box.root() / "in.ovl", overlay_bytes);
  const fs::path seg = testing::make_file(box.root() / "in.seg", seg_bytes);

  std::string open_error(const fs::path& path) { return call("open_project", Json{{"path", path.string()}})->text; }
};

TEST_F(ProjectCommandsTest, AStoredBundleOpensAsRangesThatReadBackTheMembers) {
  const fs::path bundle = box.root() / "site.pcproj";
  testing::make_bundle(bundle, Json{{"editLog", Json::array()}, {"x", "日本"}}, copc, overlay, seg);
  const Json reply = opened_project(bundle);
  EXPECT_EQ(reply["project"]["x"], "日本");
  EXPECT_EQ(reply["source"]["kind"], "range");
  EXPECT_EQ(reply["source"]["path"], bundle.string());
  // The offset points at the member's data, past its zip local header. That header's 30 fixed
  // bytes and the 13 of the name data.copc.laz make 43; the 20 left are too few for another
  // header, so the COPC is the first member.
  EXPECT_EQ(reply["source"]["offset"], 63);
  EXPECT_EQ(member_bytes(bundle, reply["source"]), copc_bytes);
  EXPECT_EQ(member_bytes(bundle, reply["overlay"]), overlay_bytes);
  EXPECT_EQ(member_bytes(bundle, reply["seg"]), seg_bytes);
}

TEST_F(ProjectCommandsTest, ABundleWithoutOverlayOrSegmentHasNullRanges) {
  const fs::path bundle = box.root() / "site.pcproj";
  testing::make_bundle(bundle, Json::object(), copc);
  const Json reply = opened_project(bundle);
  EXPECT_TRUE(reply["overlay"].is_null());
  EXPECT_TRUE(reply["seg"].is_null());
}

// Of the values tried, only the integer 4 is refused. The string "4", the fraction 4.5, the
// negative number and null all open, so a malformed version does not shut a project.
TEST_F(ProjectCommandsTest, ReaderVersionGate) {
  const std::string too_new =
      "このプロジェクトは新しいバージョンのアプリで保存されています（要求バージョン4・このアプリの対応は3まで）。"
      "アプリを更新してください。";
  struct Case { Json version; bool opens; };
  const Case cases[] = {{1, true}, {2, true}, {3, true}, {4, false}, {"4", true}, {4.5, true}, {-1, true}, {nullptr, true}};
  for (const Case& c : cases) {
    const fs::path bundle = box.root() / "v.pcproj";
    testing::make_bundle(bundle, Json{{"minReaderVersion", c.version}}, copc);
    auto answer = call("open_project", Json{{"path", bundle.string()}});
    if (c.opens) EXPECT_EQ(answer->kind, Answer::Kind::json) << c.version << answer->text;
    else EXPECT_EQ(answer->text, too_new);
  }
  // The version test comes before the COPC member is looked up.
  testing::make_bundle(box.root() / "v.pcproj", Json{{"minReaderVersion", 4}}, copc);
  // The third argument of rezip names the members to compress, the fourth a member to leave out.
  // This copy fails on two counts, and the answer shows which is checked first.
  testing::rezip(box.root() / "v.pcproj", box.root() / "nocopc.pcproj", "", "data.copc.laz");
  EXPECT_EQ(open_error(box.root() / "nocopc.pcproj"), too_new);
  // The counterpart: the same removal without a version fails on the missing COPC, which proves
  // that the copy above really lacked it.
  testing::make_bundle(box.root() / "v.pcproj", Json::object(), copc);
  testing::rezip(box.root() / "v.pcproj", box.root() / "nocopc.pcproj", "", "data.copc.laz");
  EXPECT_TRUE(open_error(box.root() / "nocopc.pcproj").starts_with("COPC 無し: ")) << open_error(box.root() / "nocopc.pcproj");
}

// A range into deflated data would be no use as point data, so a compressed COPC is written out
// and the reply names a file instead of a range. It lies in a folder of its own inside the cache,
// apart from what is there already.
TEST_F(ProjectCommandsTest, ACompressedCopcMemberIsExtractedBesideWhatTheCacheDirectoryHolds) {
  const fs::path bundle = box.root() / "site.pcproj", old = box.root() / "old.pcproj";
  testing::make_bundle(old, Json{{"a", 1}}, copc, overlay);
  testing::rezip(old, bundle, "data.copc.laz");
  fs::create_directories(cache);
  testing::make_file(cache / "earlier.txt", "x");
  const Json reply = opened_project(bundle);
  EXPECT_EQ(reply["source"]["kind"], "file");
  const fs::path extracted = reply["source"]["path"].get<std::string>();
  EXPECT_EQ(extracted.parent_path().parent_path(), cache);
  EXPECT_EQ(extracted.filename(), "data.copc.laz");
  EXPECT_EQ(testing::read_file(extracted), copc_bytes);
  EXPECT_TRUE(fs::exists(cache / "earlier.txt"));
  EXPECT_EQ(member_bytes(bundle, reply["overlay"]), overlay_bytes);
}

// A bundle re-zipped by a tool that stores only the incompressible members: the page
// reads the stored COPC by range, and learns that the overlay's range holds compressed
// bytes, so that it extracts the overlay instead.
TEST_F(ProjectCommandsTest, ACompressedMemberBesideAStoredCopcIsMarkedForExtraction) {
  const fs::path stored = box.root() / "s.pcproj", bundle = box.root() / "site.pcproj";
  testing::make_bundle(stored, Json::object(), copc, overlay, seg);
  testing::rezip(stored, bundle, "overlay.ovl,segment.seg");
  const Json reply = opened_project(bundle);
  EXPECT_EQ(reply["source"]["kind"], "range");
  EXPECT_EQ(member_bytes(bundle, reply["source"]), copc_bytes);
  EXPECT_EQ(reply["overlay"]["compressed"], true);
  // The length is the expanded size, not the space the member takes in the zip. Reading this range
  // would give deflated data, so the compressed mark must be looked at first.
  EXPECT_EQ(reply["overlay"]["length"], overlay_bytes.size());
  EXPECT_EQ(reply["seg"]["compressed"], true);
  // For a stored member the key is absent, not false.
  EXPECT_FALSE(opened_project(stored)["overlay"].contains("compressed"));
  // The reply is the path as a JSON string; parsing removes its quotes and escapes.
  const std::string extracted = Json::parse(call("extract_project_overlay", Json{{"path", bundle.string()}})->text);
  EXPECT_EQ(testing::read_file(extracted), overlay_bytes);
}

// A COPC member whose first bytes are no COPC file (a deflated run of zeros claiming
// megabytes) is refused before it is extracted, and no working copy stays in the cache.
TEST_F(ProjectCommandsTest, ACopcMemberThatIsNoPointDataIsRefusedBeforeItIsExtracted) {
  const fs::path stored = box.root() / "s.pcproj", bundle = box.root() / "zeros.pcproj";
  // 8 << 20 is 8388608 zero bytes, which deflate to a tiny fraction of that: a small bundle whose
  // member would fill the cache if it were extracted before its head was checked.
  testing::make_bundle(stored, Json::object(), testing::make_file(box.root() / "zeros", std::string(8 << 20, '\0')));
  testing::rezip(stored, bundle, "data.copc.laz");
  const std::string refused = "「" + bundle.string() +
                              "」の点群データ（data.copc.laz）が COPC ファイルではありません（LAS ファイルではありません）";
  for (const char* command : {"open_project", "extract_project_copc"}) {
    EXPECT_EQ(call(command, Json{{"path", bundle.string()}})->text, refused) << command;
    std::error_code ec;
    // With the error_code overload a cache directory that does not exist gives an empty loop, not
    // an exception, so no directory counts as nothing left behind.
    for (const auto& entry : fs::directory_iterator(cache, ec))
      EXPECT_FALSE(entry.path().filename().string().starts_with("copc-")) << command << ": " << entry.path();
  }
  // A member too short to hold a COPC header.
  testing::make_bundle(stored, Json::object(), testing::make_file(box.root() / "short", "LASF"));
  testing::rezip(stored, bundle, "data.copc.laz");
  // These four bytes are the right LAS signature, so the refusal is about the length and not, as
  // above, about a file that is no LAS.
  EXPECT_EQ(call("extract_project_copc", Json{{"path", bundle.string()}})->text,
            "「" + bundle.string() + "」の点群データ（data.copc.laz）が COPC ファイルではありません（ファイルが短すぎます）");
}

// The first two bytes pick the route: PK leads to the zip reader, other content is parsed as a
// legacy JSON project. A lone P is too short for a zip and fails as JSON.
TEST_F(ProjectCommandsTest, LegacyProjectFilesAndFilesThatAreNeither) {
  // Version 9 would be refused in a bundle but opens here: the version gate does not cover legacy
  // files. The copcPath is passed on as written.
  const fs::path legacy = testing::make_file(box.root() / "old.json",
                                             R"({"minReaderVersion":9,"source":{"copcPath":"/d/x.copc.laz"}})");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(opened_project(legacy)["source"], (Json{{"kind", "file"}, {"path", "/d/x.copc.laz"}}));
  EXPECT_TRUE(opened_project(legacy)["overlay"].is_null());
  for (const char* text : {R"({"a":1})", R"({"source":{"copcPath":5}})", "[1]"})
    EXPECT_EQ(opened_project(testing::make_file(box.root() / "l.json", text))["source"]["path"], "") << text;
  for (const char* text : {"", "P"})
    EXPECT_TRUE(open_error(testing::make_file(box.root() / "bad", text)).starts_with("解析失敗: ")) << text;
  EXPECT_TRUE(open_error(testing::make_file(box.root() / "pk", "PK junk")).starts_with("zip open失敗: "));
  EXPECT_TRUE(open_error(box.root() / "missing").starts_with("open failed: "));
}

// Ranges are half open, so 5 to 9 gives four bytes and 10 to 10 none. An end beyond the file is
// cut to its size, and a begin beyond it gives an empty answer, not an error.
TEST_F(ProjectCommandsTest, ReadRangeEdges) {
  const std::string path = copc.string();
  EXPECT_EQ(range_bytes(path, 10, 10), "");
  EXPECT_EQ(range_bytes(path, 400000, 500000), "");
  EXPECT_EQ(range_bytes(path, 299990, 1000000), copc_bytes.substr(299990));
  EXPECT_EQ(range_bytes(path, 5, 9), copc_bytes.substr(5, 4));
  // The path does not exist, yet the answer is about the range: begin and end are compared before
  // the file is opened.
  auto reversed = call("read_range", Json{{"path", "/no/such/file"}, {"begin", 5}, {"end", 4}});
  EXPECT_EQ(reversed->text, "invalid range: end < begin");
  auto missing = call("read_range", Json{{"path", "/no/such/file"}, {"begin", 0}, {"end", 4}});
  EXPECT_EQ(missing->text, "open failed: 「/no/such/file」を開けません（ファイルまたはフォルダーがありません）");
}

TEST_F(ProjectCommandsTest, AHugeRangeIsRefusedNotAllocated) {
  // A sparse file of 1 GiB: a whole-file read would take 1 GiB of memory.
  const fs::path sparse = box.root() / "sparse";
  { auto fd = platform::open_file(sparse, O_WRONLY | O_CREAT); ASSERT_EQ(::ftruncate(fd->get(), 1 << 30), 0); }
  // The range is cut to the file's size before it is held against the limit, which is why the
  // message counts 1073741824 bytes (1 << 30) and not 1 << 40.
  auto answer = call("read_range", Json{{"path", sparse.string()}, {"begin", 0}, {"end", 1ull << 40}});
  EXPECT_EQ(answer->kind, Answer::Kind::error);
  EXPECT_EQ(answer->text, "一度に読める範囲は 512 MiB までです（1073741824 バイトを求められました）");
  // With the same enormous end but a begin of 1073741820, four bytes remain after the cut and are
  // served: the limit is on the bytes to read, not on the end given.
  EXPECT_EQ(range_bytes(sparse.string(), (1 << 30) - 4, 1ull << 40), std::string(4, '\0'));
}

TEST_F(ProjectCommandsTest, AHugeLegacyFileIsRefusedNotRead) {
  const fs::path huge = box.root() / "huge.json";
  {
    // The brace keeps the file from starting with PK, so it is taken for a legacy project.
    // ftruncate then extends it to one byte above the limit without writing that much data.
    auto fd = platform::open_file(huge, O_WRONLY | O_CREAT);
    ASSERT_EQ(::pwrite(fd->get(), "{", 1, 0), 1);
    ASSERT_EQ(::ftruncate(fd->get(), (bundle::MAX_PROJECT_TEXT + 1)), 0);
  }
  EXPECT_EQ(open_error(huge), "read failed: 「" + huge.string() + "」が大きすぎます（上限 64 MiB）");
}

// An overlay or segment member is taken only as the file it stands for, of the one size its
// header and the COPC's 300 points leave it: anything else stops at its head, stored or
// compressed, in the extraction and in open_project, in the same words, and no file is left
// in the cache.
struct DamagedMember {
  // Becomes part of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char* id;
  const char* member;
  std::string bytes;
  std::string why;  // "「bundle」の…（member）が" + why
  // GoogleTest finds this by argument-dependent lookup; without it a failure would show the struct
  // as a raw byte dump.
  friend void PrintTo(const DamagedMember& c, std::ostream* os) { *os << c.id; }
};

class DamagedMembers : public ProjectCommandsTest, public ::testing::WithParamInterface<DamagedMember> {};

TEST_P(DamagedMembers, AreRefusedByTheirHeadAndLeaveNothing) {
  const DamagedMember& c = GetParam();
  const bool overlay_member = std::string_view(c.member) == "overlay.ovl";
  const fs::path member = testing::make_file(box.root() / c.member, c.bytes);
  const fs::path stored = box.root() / "stored.pcproj", compressed = box.root() / "compressed.pcproj";
  // Just one of the two optional members is given, so the refusal can only concern the one under
  // test. The COPC beside it is sound and supplies the count of 300 points.
  testing::make_bundle(stored, Json::object(), copc, overlay_member ? std::optional(member) : std::nullopt,
                       overlay_member ? std::nullopt : std::optional(member));
  testing::rezip(stored, compressed, c.member);
  const char* command = overlay_member ? "extract_project_overlay" : "extract_project_seg";
  const std::string what = overlay_member ? "分類データ" : "塊ファイル";
  auto refusal = [&](const fs::path& bundle) { return "「" + bundle.string() + "」の" + what + "（" + c.member + "）が" + c.why; };
  for (const fs::path& bundle : {stored, compressed}) {
    EXPECT_EQ(call(command, Json{{"path", bundle.string()}})->text, refusal(bundle)) << bundle;
    EXPECT_FALSE(fs::exists(cache / c.member)) << bundle;
    EXPECT_EQ(open_error(bundle), refusal(bundle));
  }
}

const std::string OTHER_COUNT = "壊れています（大きさが点群の点の数（300 点）と合いません）";

// A labels file starts with 12 bytes (signature, version, header length), then a JSON header, then
// the labels: one byte a point in an overlay, four in a segment file. For 300 points that is 300
// or 1200 bytes; the case one label short stops at 4 * 299 = 1196. The header beyond the file
// claims 0x0fffffff = 268435455 bytes, low byte first. Where the header says 301 points, the body
// still holds 300 labels, so the size fits and the count itself is refused.
INSTANTIATE_TEST_SUITE_P(
    Labels, DamagedMembers,
    ::testing::Values(
        DamagedMember{"overlay_of_zeros", "overlay.ovl", std::string(1 << 20, '\0'), "壊れています（オーバーレイファイルではありません）"},
        DamagedMember{"segment_of_zeros", "segment.seg", std::string(1 << 20, '\0'), "壊れています（塊ファイルではありません）"},
        DamagedMember{"overlay_of_another_version", "overlay.ovl",
                      testing::labels_file("PCOV", 2, testing::labels_header(300), std::string(300, 2)),
                      "壊れています（版 2 には対応していません）"},
        // A valid head before a gibibyte would once have been expanded whole.
        DamagedMember{"overlay_longer_than_its_points", "overlay.ovl", testing::overlay_file(300) + std::string(1 << 20, '\0'),
                      OTHER_COUNT},
        DamagedMember{"overlay_of_another_cloud", "overlay.ovl", testing::overlay_file(299), OTHER_COUNT},
        DamagedMember{"segment_one_label_short", "segment.seg", testing::segment_file(300).substr(0, 12 + testing::labels_header(300).size() + 4 * 299),
                      OTHER_COUNT},
        DamagedMember{"segment_header_counting_other_points", "segment.seg",
                      testing::labels_file("PCSG", 1, testing::labels_header(301), std::string(4 * 300, 7)),
                      "壊れています（点の数が点群（300 点）と合いません）"},
        DamagedMember{"segment_header_not_json", "segment.seg",
                      testing::labels_file("PCSG", 1, "{\"points\": 300,", std::string(4 * 300, 7)),
                      "壊れています（見出しが読めません）"},
        DamagedMember{"overlay_header_beyond_the_file", "overlay.ovl",
                      testing::labels_file("PCOV", 1, "", "").substr(0, 8) + std::string("\xff\xff\xff\x0f", 4) + std::string(300, 2),
                      "壊れています（見出しの長さが正しくありません）"},
        DamagedMember{"segment_cut_inside_its_prefix", "segment.seg", "PCSG\1", "壊れています（途中で切れています）"}),
    [](const auto& info) { return std::string(info.param.id); });

// The segment file's version is nobody's concern, and its count may be written as 300.0.
TEST_F(ProjectCommandsTest, SoundLabelsFilesPassTheirHeadCheck) {
  const fs::path seg_v9 = testing::make_file(
      box.root() / "v9.seg", testing::labels_file("PCSG", 9, "{\"points\": 300.0}", std::string(4 * 300, 7)));
  const fs::path stored = box.root() / "stored.pcproj", bundle = box.root() / "site.pcproj";
  testing::make_bundle(stored, Json::object(), copc, overlay, seg_v9);
  testing::rezip(stored, bundle, "overlay.ovl,segment.seg");
  EXPECT_EQ(opened_project(bundle)["seg"]["compressed"], true);
  for (const char* command : {"extract_project_overlay", "extract_project_seg"})
    EXPECT_EQ(call(command, Json{{"path", bundle.string()}})->kind, Answer::Kind::json) << command;
  // The check reads the head without rewriting it, so version 9 and the 300.0 come out as they
  // went in.
  EXPECT_EQ(testing::read_file(cache / "segment.seg"), testing::read_file(seg_v9));
}

class ExtractTest : public ProjectCommandsTest {
 protected:
  fs::path bundle = box.root() / "site.pcproj";
  Answer extract(const char* command, const fs::path& path) { return *call(command, Json{{"path", path.string()}}); }
};

// Overlay and segment file go straight into the cache under fixed names, the COPC into a
// subfolder. It is extracted last so that the other two are already there to be disturbed.
TEST_F(ExtractTest, MembersLandInTheCacheDirectoryAndTheCopcLeavesOtherFilesThere) {
  testing::make_bundle(bundle, Json::object(), copc, overlay, seg);
  EXPECT_EQ(extract("extract_project_overlay", bundle).text, Json((cache / "overlay.ovl").string()).dump());
  EXPECT_EQ(extract("extract_project_seg", bundle).text, Json((cache / "segment.seg").string()).dump());
  const fs::path extracted = Json::parse(extract("extract_project_copc", bundle).text).get<std::string>();
  EXPECT_EQ(extracted.parent_path().parent_path(), cache);
  // The overlay may hold processing results that are not saved yet: the COPC leaves it.
  EXPECT_EQ(testing::read_file(cache / "overlay.ovl"), overlay_bytes);
  EXPECT_EQ(testing::read_file(cache / "segment.seg"), seg_bytes);
  EXPECT_EQ(testing::read_file(extracted), copc_bytes);
  // Stands for results written since the bundle was saved. Extracting the COPC again must not put
  // the bundle's older overlay back over them.
  testing::make_file(cache / "overlay.ovl", "processing output");
  EXPECT_EQ(extract("extract_project_copc", bundle).kind, Answer::Kind::json);
  EXPECT_EQ(testing::read_file(cache / "overlay.ovl"), "processing output");
}

TEST_F(ExtractTest, MissingMembers) {
  testing::make_bundle(bundle, Json::object(), copc);
  EXPECT_EQ(extract("extract_project_seg", bundle).text,
            "塊ファイルがありません（プロジェクト「" + bundle.string() + "」には保存されていません）");
  EXPECT_TRUE(testing::written_in(cache).empty());
  EXPECT_EQ(extract("extract_project_overlay", bundle).text,
            "オーバーレイ無し: " + bundle::member_not_found(bundle, bundle::OVERLAY_MEMBER));
  EXPECT_TRUE(fs::exists(cache));
  testing::rezip(bundle, box.root() / "nocopc.pcproj", "", "data.copc.laz");
  EXPECT_TRUE(extract("extract_project_copc", box.root() / "nocopc.pcproj").text.starts_with("COPC 無し: "));
}

TEST_F(ExtractTest, NotAZipFileFailsInAllThree) {
  const fs::path junk = testing::make_file(box.root() / "junk", "PK not a zip");
  for (const char* command : {"extract_project_copc", "extract_project_overlay", "extract_project_seg"})
    EXPECT_TRUE(extract(command, junk).text.starts_with("zip open失敗: ")) << command;
}

TEST_F(ExtractTest, CompressedMembersAreDecompressed) {
  testing::make_bundle(box.root() / "stored.pcproj", Json::object(), copc, overlay, seg);
  testing::rezip(box.root() / "stored.pcproj", bundle, "data.copc.laz,overlay.ovl,segment.seg");
  for (const char* command : {"extract_project_overlay", "extract_project_seg"})
    ASSERT_EQ(extract(command, bundle).kind, Answer::Kind::json) << command;
  const Answer copc_answer = extract("extract_project_copc", bundle);
  ASSERT_EQ(copc_answer.kind, Answer::Kind::json) << copc_answer.text;
  // The COPC's path has to be taken from the reply, as its subfolder is not known beforehand; the
  // other two names are fixed.
  EXPECT_EQ(testing::read_file(Json::parse(copc_answer.text).get<std::string>()), copc_bytes);
  EXPECT_EQ(testing::read_file(cache / "overlay.ovl"), overlay_bytes);
  EXPECT_EQ(testing::read_file(cache / "segment.seg"), seg_bytes);
}

}  // namespace
}  // namespace lumivex::commands
