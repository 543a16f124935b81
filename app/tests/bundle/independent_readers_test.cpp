// Other ZIP implementations accept every bundle we write (Python's zipfile, Info-ZIP's
// unzip, 7-Zip), and we read back bundles they rewrote, stored or compressed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "bundle/bundle_reader.hpp"
#include "bundle/bundle_writer.hpp"
#include "bundle/project_update.hpp"
#include "bundle/zip_writer.hpp"
#include "platform/file.hpp"
#include "support/command.hpp"
#include "support/scratch.hpp"

namespace lumivex::bundle {
namespace {

using lumivex::testing::have_tool;
using lumivex::testing::quote;
using lumivex::testing::ramp;
using lumivex::testing::read_file;
using lumivex::testing::run_command;
using lumivex::testing::write_file;

// Runs external ZIP tools over archives made here, then runs the reader over archives those tools
// made. WrittenBundles builds one bundle per parameter set and compares what python_inspect
// reports with member_index, or goes by the exit status and closing words of unzip and 7-Zip.
// HighOffsets drives ZipWriter directly to reach headers beyond 4 GiB without writing that much
// data. RewrittenBundles fills in a shell command, lets the tool repack a bundle, then indexes,
// opens, extracts and saves the result. Where unzip or 7-Zip is absent, the test skips or leaves
// that step out.
const nlohmann::json PROJECT = {{"classes", {{"2", "地面"}}},
                                {"editLog", nlohmann::json::array()}};

// Tries the two command names in order and returns the first one present; callers skip when the
// result is empty.
std::string seven_zip() {
  for (const char* tool : {"7zz", "7z"})
    if (have_tool(tool)) return tool;
  return "";
}

// Parsing has exceptions turned off, so output that is not JSON comes back as a discarded value,
// which fails the callers' is_object() check instead of throwing. The status check is an EXPECT
// because ASSERT macros cannot be used in a function that returns a value.
nlohmann::json python_inspect(const std::filesystem::path& bundle) {
  const auto run = run_command(std::string(LUMIVEX_TEST_PYTHON) + " " + LUMIVEX_ZIP_ORACLE +
                               " inspect " + quote(bundle));
  EXPECT_EQ(run.status, 0) << run.output;
  return nlohmann::json::parse(run.output, nullptr, false);
}

struct WrittenCase {
  const char* id;
  bool overlay;
  bool seg;
  // May be larger than the 3000 bytes really supplied: the size given to the writer and the bytes
  // in the file are separate things.
  std::uint64_t overlay_declared;  // 0: its real size
  friend void PrintTo(const WrittenCase& c, std::ostream* os) { *os << c.id; }
};

class WrittenBundles : public lumivex::testing::Scratch,
                       public ::testing::WithParamInterface<WrittenCase> {
 protected:
  // ByteSource gets bare descriptors, so copc and overlay must stay open until write_bundle
  // returns. The segment file is passed as a path instead.
  std::filesystem::path write() {
    write_file(path("c.laz"), ramp(200000, 1));
    write_file(path("o.ovl"), ramp(3000, 2));
    write_file(path("s.seg"), ramp(7000, 3));
    auto copc = platform::open_file(path("c.laz"), O_RDONLY);
    auto overlay = platform::open_file(path("o.ovl"), O_RDONLY);
    std::optional<MemberSource> overlay_source;
    if (GetParam().overlay)
      overlay_source = MemberSource{
          ByteSource::whole_file(overlay->get()),
          GetParam().overlay_declared ? GetParam().overlay_declared : 3000};
    std::optional<std::filesystem::path> seg;
    if (GetParam().seg) seg = path("s.seg");
    auto written = write_bundle(path("b.pcproj"), PROJECT, ByteSource::whole_file(copc->get()),
                                overlay_source, seg);
    EXPECT_TRUE(written);
    return path("b.pcproj");
  }
};

TEST_P(WrittenBundles, PythonZipfileReadsEveryMemberAtOurOffsets) {
  const auto bundle = write();
  const nlohmann::json seen = python_inspect(bundle);
  ASSERT_TRUE(seen.is_object());
  EXPECT_TRUE(seen["bad"].is_null()) << seen.dump();
  auto index = member_index(bundle);
  ASSERT_TRUE(index);
  const auto& members = seen["members"];
  // Each bool adds 0 or 1 to the two fixed members: copc_only gives 2, with_overlay 3, all_members
  // 4.
  ASSERT_EQ(members.size(), 2u + GetParam().overlay + GetParam().seg);
  EXPECT_EQ(members[0]["name"], "data.copc.laz");
  // The data starts after a 30-byte local header, the 13-byte name and a 20-byte ZIP64 extra field
  // (4 bytes of id and length, two 8-byte sizes): 30 + 13 + 20 = 63.
  EXPECT_EQ(members[0]["offset"], 63);
  EXPECT_EQ(members[0]["size"], 200000);
  EXPECT_EQ(members[1]["name"], "project.json");
  // The JSON text is far shorter than this; the member is padded to 4 MiB, which is the room that
  // later in-place saves use.
  EXPECT_EQ(members[1]["size"], 4194304);
  for (const auto& m : members) {
    EXPECT_EQ(m["method"], 0);
    // Octal file type and permissions: a regular file, rw-r--r--.
    EXPECT_EQ(m["mode"], 0100644);
    if (m["name"] == "overlay.ovl") EXPECT_EQ(m["offset"], index->overlay->offset);
    if (m["name"] == "segment.seg") EXPECT_EQ(m["offset"], index->seg->offset);
  }
}

TEST_P(WrittenBundles, UnzipTestsEveryMemberClean) {
  if (!have_tool("unzip")) GTEST_SKIP() << "unzip is not installed";
  const auto run = run_command("unzip -t " + quote(write()));
  EXPECT_EQ(run.status, 0) << run.output;
  // Checks the tool's own verdict as well as its exit status.
  EXPECT_NE(run.output.find("No errors detected"), std::string::npos) << run.output;
}

TEST_P(WrittenBundles, SevenZipTestsEveryMemberClean) {
  const std::string tool = seven_zip();
  if (tool.empty()) GTEST_SKIP() << "7-Zip is not installed";
  const auto run = run_command(tool + " t " + quote(write()));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Everything is Ok"), std::string::npos) << run.output;
}

// One more log entry still fits in the 4 MiB member, so the save must overwrite it where it lies.
// Python then reads the archive again, which fails if the stored checksums no longer match the new
// text.
TEST_P(WrittenBundles, InPlaceUpdateStaysValidForPython) {
  const auto bundle = write();
  nlohmann::json changed = PROJECT;
  changed["editLog"].push_back({{"targetClass", 7}, {"ops", nlohmann::json::array()}});
  auto saved = save_project_json(bundle, changed, path("cache"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->way, SaveWay::in_place);
  EXPECT_TRUE(python_inspect(bundle)["bad"].is_null());
}

// The last case declares 4294967296 bytes (2^32), one more than a 32-bit size field can hold, for
// an overlay of 3000 bytes. That brings out the ZIP64 form in a small file, and the readers must
// still see the real size.
INSTANTIATE_TEST_SUITE_P(
    Forms, WrittenBundles,
    ::testing::Values(WrittenCase{"copc_only", false, false, 0},
                      WrittenCase{"with_overlay", true, false, 0},
                      WrittenCase{"all_members", true, true, 0},
                      WrittenCase{"overlay_in_zip64_form", true, false, 4294967296ull}),
    [](const auto& info) { return std::string(info.param.id); });

class HighOffsets : public lumivex::testing::Scratch {};

TEST_F(HighOffsets, MembersAfterFourGibibytesAreReadByPythonAndUnzip) {
  // A sparse file: a 4 GiB hole, then members whose headers need 64-bit offsets.
  const auto archive = path("high.zip");
  {
    auto fd = platform::open_file(archive, O_RDWR | O_CREAT | O_TRUNC);
    // Seeking past the end allocates nothing; the first write leaves the hole behind it. The
    // writer then has to count its offsets from this position, 4 GiB + 16, not from zero.
    ASSERT_EQ(::lseek(fd->get(), 0x100000010, SEEK_SET), 0x100000010);
    ZipWriter zip(fd->get(), platform::system_clock());
    // With true the local extra field carries both 64-bit sizes, even for these 4 bytes.
    ASSERT_TRUE(zip.start_member("data.copc.laz", true));
    ASSERT_TRUE(zip.write("copc", 4));
    ASSERT_TRUE(zip.start_member("project.json", false));
    ASSERT_TRUE(zip.write("{}", 2));
    ASSERT_TRUE(zip.finish());
  }
  const nlohmann::json seen = python_inspect(archive);
  ASSERT_TRUE(seen.is_object());
  EXPECT_TRUE(seen["bad"].is_null());
  // Here the extra field also holds the header's own offset, so it takes 4 + 3 * 8 = 28 bytes,
  // against 20 in a bundle that starts at zero.
  EXPECT_EQ(seen["members"][0]["offset"], 0x100000010 + 30 + 13 + 28);
  EXPECT_EQ(seen["members"][1]["size"], 2);
  if (have_tool("unzip")) {
    const auto run = run_command("unzip -t " + quote(archive));
    EXPECT_EQ(run.status, 0) << run.output;
  }
  // 7-Zip is left out here: it looks for an archive's first header near the start of
  // the file, and this one starts with the hole. The large bundle test covers it.
}

struct RewriteCase {
  const char* id;
  // {python} and {7z} are replaced too. A key that a command does not use is simply not found.
  std::string command;  // {src} {dst} {dir} are filled in
  bool needs_7zip;
  friend void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.id; }
};

class RewrittenBundles : public lumivex::testing::Scratch,
                         public ::testing::WithParamInterface<RewriteCase> {};

// The tool may move members, change their offsets and compress them, so the checks compare
// contents, never positions. Each result is asserted before it is dereferenced.
TEST_P(RewrittenBundles, AreReadBack) {
  const std::string tool = seven_zip();
  if (GetParam().needs_7zip && tool.empty()) GTEST_SKIP() << "7-Zip is not installed";
  const std::string copc = ramp(300000, 5) + std::string(100000, 'z');
  const std::string overlay = std::string(5000, '\2') + ramp(100, 6);
  write_file(path("c.laz"), copc);
  write_file(path("o.ovl"), overlay);
  ASSERT_TRUE(bundle_from_files(path("ours.pcproj"), PROJECT, path("c.laz"), path("o.ovl"),
                                std::nullopt));
  std::string command = GetParam().command;
  auto fill = [&command](const std::string& key, const std::string& value) {
    // Searches from the start again after each replacement, so repeated keys such as {7z} are all
    // filled. A value must not contain its own key, or the loop would never end.
    for (std::size_t at; (at = command.find(key)) != std::string::npos;)
      command.replace(at, key.size(), value);
  };
  fill("{python}", std::string(LUMIVEX_TEST_PYTHON) + " " + LUMIVEX_ZIP_ORACLE);
  fill("{7z}", tool);
  fill("{src}", quote(path("ours.pcproj")));
  fill("{dst}", quote(path("theirs.pcproj")));
  fill("{dir}", quote(path("unpacked")));
  const auto run = run_command(command);
  ASSERT_EQ(run.status, 0) << command << "\n" << run.output;

  const auto theirs = path("theirs.pcproj");
  auto index = member_index(theirs);
  ASSERT_TRUE(index) << index.error();
  ASSERT_TRUE(index->overlay);
  auto opened = open_bundle(theirs);
  ASSERT_TRUE(opened) << opened.error();
  auto doc = read_project_json(theirs, opened->archive);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc, PROJECT);
  auto extracted = extract_copc(theirs, path("out"), MemberCheck::none);
  ASSERT_TRUE(extracted);
  // A plain comparison keeps a failure from printing 400000 bytes.
  EXPECT_TRUE(read_file(*extracted) == copc);
  auto extracted_overlay = extract_member(theirs, "overlay.ovl", path("out"), MemberCheck::none);
  // Two layers: the outer result says whether the extraction worked, the inner one whether the
  // bundle has such a member.
  ASSERT_TRUE(extracted_overlay && *extracted_overlay);
  EXPECT_EQ(read_file(**extracted_overlay), overlay);
  // The next save goes in place into a stored document with room, else rebuilds.
  nlohmann::json changed = PROJECT;
  changed["minReaderVersion"] = 2;
  auto saved = save_project_json(theirs, changed, path("cache"));
  ASSERT_TRUE(saved) << saved.error();
  auto reopened = open_bundle(theirs);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(*read_project_json(theirs, reopened->archive), changed);
  // Extracts into a new folder, so the file from the earlier extraction cannot stand in for this
  // one.
  EXPECT_EQ(read_file(*extract_copc(theirs, path("again"), MemberCheck::none)), copc);
}

// Changing into {dir} first gives the members bare names without a folder. {dst} is resolved after
// that change, so it has to be an absolute path. The && chain stops at the first failure, which
// the test sees as a non-zero status.
const std::string SEVEN_ZIP_REPACK =
    "{7z} x -y -o{dir} {src} >/dev/null && cd {dir} && "
    "{7z} a -tzip {mode} {dst} data.copc.laz project.json overlay.ovl >/dev/null";

// Fills in {mode} (6 characters) when the cases are built; the other keys stay for the test, which
// knows the paths.
std::string seven_zip_repack(const std::string& mode) {
  std::string c = SEVEN_ZIP_REPACK;
  c.replace(c.find("{mode}"), 6, mode);
  return c;
}

// -mx=0 makes 7-Zip store without compressing, while -mm names the method. LZMA is covered through
// Python alone.
INSTANTIATE_TEST_SUITE_P(
    Tools, RewrittenBundles,
    ::testing::Values(RewriteCase{"python_stored", "{python} rewrite {src} {dst} stored", false},
                      RewriteCase{"python_deflated", "{python} rewrite {src} {dst} deflated", false},
                      RewriteCase{"python_bzip2", "{python} rewrite {src} {dst} bzip2", false},
                      RewriteCase{"python_lzma", "{python} rewrite {src} {dst} lzma", false},
                      RewriteCase{"seven_zip_stored", seven_zip_repack("-mx=0"), true},
                      RewriteCase{"seven_zip_deflated", seven_zip_repack("-mm=Deflate"), true},
                      RewriteCase{"seven_zip_bzip2", seven_zip_repack("-mm=BZip2"), true}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace lumivex::bundle
