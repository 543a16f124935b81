// Saving the document into an existing bundle: in place (same size, both CRC-32 fields
// right, flushed) or by a rebuild; concurrent saves of one bundle; an in-place save under a
// file-size limit; the reader version.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bundle/bundle_reader.hpp"
#include "bundle/bundle_writer.hpp"
#include "bundle/project_text.hpp"
#include "bundle/project_update.hpp"
#include "bundle/zip_format.hpp"
#include "support/scratch.hpp"
#include "support/zip_fixture.hpp"

namespace lumivex::bundle {
namespace {

using lumivex::testing::build_zip;
using lumivex::testing::ramp;
using lumivex::testing::read_file;
using lumivex::testing::write_file;

const nlohmann::json NEW_PROJECT = {{"classes", nlohmann::json::object()},
                                    {"editLog", nlohmann::json::array()}};

// A document whose pretty text is exactly text_size bytes long.
nlohmann::json document_of_size(std::size_t text_size) {
  return {{"a", std::string(text_size - 13, 'x')}};
}

class ProjectUpdate : public lumivex::testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    write_file(path("c.laz"), ramp(100000));
    write_file(path("o.ovl"), ramp(700, 2));
    ASSERT_TRUE(bundle_from_files(bundle(), NEW_PROJECT, path("c.laz"), path("o.ovl"),
                                  std::nullopt));
  }
  std::filesystem::path bundle() const { return path("p.pcproj"); }
  std::filesystem::path cache() const { return path("cache"); }

  // Every member read back through the reader, which checks each CRC-32.
  void expect_members_intact(const std::filesystem::path& b) {
    auto opened = open_bundle(b);
    ASSERT_TRUE(opened) << opened.error();
    for (const ZipEntry& e : opened->archive.entries()) {
      auto read = opened->archive.read_member(e, [](const char*, std::size_t) {
        return platform::Result<void>();
      });
      EXPECT_TRUE(read) << e.name << ": " << (read ? "" : read.error());
      EXPECT_EQ(e.method, METHOD_STORED);
    }
  }

  nlohmann::json stored_document(const std::filesystem::path& b) {
    auto opened = open_bundle(b);
    return *read_project_json(b, opened->archive);
  }

  std::uint64_t document_member_size() {
    auto opened = open_bundle(bundle());
    return (*opened->archive.find("project.json"))->size;
  }
};

TEST_F(ProjectUpdate, LongerDocumentUpToTheMemberGoesInPlace) {
  const auto size_before = std::filesystem::file_size(bundle());
  const auto index_before = to_json(*member_index(bundle()));
  const nlohmann::json doc = document_of_size(4194304);
  auto saved = save_project_json(bundle(), doc, cache());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->way, SaveWay::in_place);
  EXPECT_EQ(std::filesystem::file_size(bundle()), size_before);
  EXPECT_EQ(to_json(*member_index(bundle())), index_before);
  expect_members_intact(bundle());
  EXPECT_EQ(stored_document(bundle()), doc);
  // Exactly as long as the member: no space after it.
  const std::string bytes = read_file(bundle());
  const std::string text = doc.dump(2);
  EXPECT_NE(bytes.find(text + "PK\x03\x04"), std::string::npos);
}

TEST_F(ProjectUpdate, ShorterDocumentLeavesNoOldTextBehind) {
  ASSERT_TRUE(save_project_json(bundle(), document_of_size(100000), cache()));
  ASSERT_TRUE(save_project_json(bundle(), NEW_PROJECT, cache()));
  expect_members_intact(bundle());
  EXPECT_EQ(stored_document(bundle()), NEW_PROJECT);
  EXPECT_EQ(read_file(bundle()).find("xxxx"), std::string::npos);
}

// A document that has become much smaller than the room a larger one left: the member is
// rebuilt to the smaller one's padding once it holds more than MOST_ROOM_KEPT times that, so
// later saves stop writing the old room; up to that, and within padded_size's floor, in place.
struct Shrink {
  const char* id;
  std::size_t before;  // the text that sized the member (twice this)
  std::size_t after;
  SaveWay way;
  std::uint64_t member;  // the member's size after the save
  friend void PrintTo(const Shrink& c, std::ostream* os) { *os << c.id; }
};

class ShrinkingDocument : public ProjectUpdate, public ::testing::WithParamInterface<Shrink> {};

TEST_P(ShrinkingDocument, KeepsOrGivesUpTheRoomOfALargerOne) {
  const Shrink& c = GetParam();
  ASSERT_TRUE(save_project_json(bundle(), document_of_size(c.before), cache()));
  ASSERT_EQ(document_member_size(), 2 * c.before);
  const nlohmann::json doc = c.after ? document_of_size(c.after) : NEW_PROJECT;
  auto saved = save_project_json(bundle(), doc, cache());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->way, c.way);
  EXPECT_EQ(document_member_size(), c.member);
  expect_members_intact(bundle());
  EXPECT_EQ(stored_document(bundle()), doc);
}

constexpr std::size_t MIB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Rooms, ShrinkingDocument,
    ::testing::Values(Shrink{"small_after_9_mib", 9 * MIB, 0, SaveWay::rebuilt, MIN_PROJECT_MEMBER_SIZE},
                      Shrink{"two_mib_after_9_mib", 9 * MIB, 2 * MIB, SaveWay::rebuilt, MIN_PROJECT_MEMBER_SIZE},
                      Shrink{"half_after_9_mib", 9 * MIB, 9 * MIB / 2, SaveWay::in_place, 18 * MIB},
                      Shrink{"small_after_8_mib", 8 * MIB, 0, SaveWay::in_place, 16 * MIB}),
    [](const auto& info) { return std::string(info.param.id); });

TEST_F(ProjectUpdate, DocumentOneByteTooLongRebuildsWithDoubleRoom) {
  const std::string copc_before = read_file(bundle()).substr(63, 100000);
  const nlohmann::json doc = document_of_size(4194305);
  auto saved = save_project_json(bundle(), doc, cache());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->way, SaveWay::rebuilt);
  EXPECT_EQ(document_member_size(), 2u * 4194305);
  expect_members_intact(bundle());
  EXPECT_EQ(stored_document(bundle()), doc);
  EXPECT_EQ(read_file(bundle()).substr(63, 100000), copc_before);
  ASSERT_TRUE(member_index(bundle())->overlay);
  // The rebuild folder is gone, the cache directory stays.
  EXPECT_TRUE(std::filesystem::is_empty(cache()));
}

TEST_F(ProjectUpdate, CompressedDocumentIsRebuiltIntoAStoredOne) {
  write_file(bundle(), build_zip({{"data.copc.laz", "copc"}, {"project.json", "{}", 8}}));
  auto saved = save_project_json(bundle(), NEW_PROJECT, cache());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->way, SaveWay::rebuilt);
  expect_members_intact(bundle());
  EXPECT_EQ(member_index(bundle())->copc_offset, 63u);
}

TEST_F(ProjectUpdate, DocumentFollowedByADataDescriptorIsRebuilt) {
  std::string zip = build_zip({{"data.copc.laz", "copc"}, {"project.json", std::string(64, ' ')}});
  // Flag bit 3 on "project.json" in its local header and its directory entry.
  const std::size_t local = 30 + 13 + 4;
  const std::size_t central = local + 30 + 12 + 64 + 46 + 13;
  zip[local + 6] |= 8;
  zip[central + 8] |= 8;
  write_file(bundle(), zip);
  auto saved = save_project_json(bundle(), NEW_PROJECT, cache());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->way, SaveWay::rebuilt);
  expect_members_intact(bundle());
}

TEST_F(ProjectUpdate, MissingBundleFailsInTheRebuild) {
  auto saved = save_project_json(path("none.pcproj"), NEW_PROJECT, cache());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("open failed: ")) << saved.error();
}

TEST_F(ProjectUpdate, LongArchiveCommentStillFindsTheDirectory) {
  write_file(bundle(), build_zip({{"data.copc.laz", "copc"}, {"project.json", std::string(64, ' ')}},
                                 std::string(65535, 'c')));
  auto saved = save_project_json(bundle(), NEW_PROJECT, cache());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->way, SaveWay::in_place);
  expect_members_intact(bundle());
  EXPECT_EQ(stored_document(bundle()), NEW_PROJECT);
}

TEST_F(ProjectUpdate, ConcurrentSavesOfOneBundleAreSerialised) {
  std::vector<std::thread> savers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const nlohmann::json doc = {{"saver", t}, {"round", i}};
        const bool ok = t % 2 == 0 ? bool(bundle_from_files(bundle(), doc, path("c.laz"),
                                                            std::nullopt, std::nullopt))
                                   : bool(save_project_json(bundle(), doc, cache()));
        if (!ok) ++failures;
      }
    });
  }
  for (auto& s : savers) s.join();
  EXPECT_EQ(failures, 0);
  expect_members_intact(bundle());
  EXPECT_FALSE(std::filesystem::exists(path("p.pcproj.tmp")));
}

// Under a file-size limit (ulimit -f), an in-place save whose write would end past it is
// refused before its journal, in the words of any write past the limit, and leaves the bundle
// as it was; one whose write ends at the limit is saved. Each case runs in a child, which
// alone has the limit.
struct Limit {
  const char* id;
  // The limit, given the end of the in-place write (that of the directory's CRC-32 field of
  // "project.json", the last byte written).
  std::uint64_t (*limit)(std::uint64_t write_end);
  bool refused;
  friend void PrintTo(const Limit& c, std::ostream* os) { *os << c.id; }
};

class FileSizeLimit : public ProjectUpdate, public ::testing::WithParamInterface<Limit> {
 protected:
  // What the save said in a child with the soft limit set: "saved" or its failure.
  std::string saved_under(std::uint64_t limit) {
    const auto report = path("report");
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit fsize {limit, RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &fsize);
      auto saved = save_project_json(bundle(), document_of_size(1000), cache());
      write_file(report, saved ? (saved->way == SaveWay::in_place && !saved->warning ? "saved" : "saved otherwise")
                               : saved.error());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? read_file(report) : "ended by signal " + std::to_string(WTERMSIG(status));
  }
};

TEST_P(FileSizeLimit, InPlaceSaveIsRefusedBeforeItsJournal) {
  const Limit& c = GetParam();
  std::uint64_t write_end = 0;
  {
    auto opened = open_bundle(bundle());
    ASSERT_TRUE(opened) << opened.error();
    const ZipEntry& doc = **opened->archive.find("project.json");
    write_end = doc.central_offset + 20;
    ASSERT_GT(write_end, doc.data_offset + doc.size);
  }
  const std::string before = read_file(bundle());
  const std::string said = saved_under(c.limit(write_end));
  if (c.refused) {
    EXPECT_TRUE(said.starts_with("書込失敗: フォルダー「" + dir_.string() +
                                 "」に「p.pcproj」を保存できません（このセッションのファイルサイズの上限 ") &&
                said.ends_with(" を超えます）"))
        << said;
    EXPECT_TRUE(read_file(bundle()) == before) << "the bundle changed";
  } else {
    EXPECT_EQ(said, "saved");
    EXPECT_EQ(stored_document(bundle()), document_of_size(1000));
  }
  EXPECT_FALSE(std::filesystem::exists(path("p.pcproj.journal")));
  EXPECT_FALSE(std::filesystem::exists(path("p.pcproj.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FileSizeLimit,
    ::testing::Values(Limit{"at_the_write_end", [](std::uint64_t end) { return end; }, false},
                      Limit{"one_byte_short", [](std::uint64_t end) { return end - 1; }, true},
                      Limit{"below_the_document", [](std::uint64_t) -> std::uint64_t { return 64 << 10; }, true}),
    [](const auto& info) { return std::string(info.param.id); });

struct StampCase {
  const char* id;
  nlohmann::json project;
  bool with_overlay;
  nlohmann::json expected;  // minReaderVersion, or the whole document when not an object
  friend void PrintTo(const StampCase& c, std::ostream* os) { *os << c.id; }
};

class ReaderVersion : public ::testing::TestWithParam<StampCase> {};

TEST_P(ReaderVersion, IsStampedFromTheEditLogAndTheOverlay) {
  const nlohmann::json stamped =
      stamp_min_reader_version(GetParam().project, GetParam().with_overlay);
  if (GetParam().project.is_object())
    EXPECT_EQ(stamped["minReaderVersion"], GetParam().expected);
  else
    EXPECT_EQ(stamped, GetParam().expected);
}

nlohmann::json log_with_op(const nlohmann::json& op) {
  return {{"editLog", {{{"ops", {{{"op", "add"}}, {{"op", op}}}}}}}, {"minReaderVersion", 9}};
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ReaderVersion,
    ::testing::Values(StampCase{"seg_beats_overlay", log_with_op("seg"), true, 3},
                      StampCase{"seg_without_overlay", log_with_op("seg"), false, 3},
                      StampCase{"upper_case_seg", log_with_op("SEG"), true, 2},
                      StampCase{"seg_with_space", log_with_op("seg "), false, 1},
                      StampCase{"non_string_op", log_with_op(3), false, 1},
                      StampCase{"edit_log_not_array", {{"editLog", "seg"}}, true, 2},
                      StampCase{"no_edit_log", nlohmann::json::object(), false, 1},
                      StampCase{"array_document", nlohmann::json::array({1}), true,
                                nlohmann::json::array({1})}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace lumivex::bundle
