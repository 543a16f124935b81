/*
 * Writes job files into a fresh sandbox folder and compares the bytes on disk with literal JSON.
 * The parameterized cases fix the layout of an edit document; the plain tests cover a folder that
 * cannot be made, an older file in the way, and the file's removal with its owner. Ownership
 * shapes the tests: a job file is read back while the result that holds it is still in scope.
 */
#include "runner/job_file.hpp"

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "runner/sandbox.hpp"

namespace lumivex::runner {
namespace {

using json::Json;

struct JobCase {
  const char* id;
  Json groups;
  // Without a value the "input" key is left out of the document, whereas a missing seg is written
  // as null.
  std::optional<std::string> input;
  Json origin;
  std::optional<std::string> seg;
  std::string bytes;
  // GoogleTest finds this by argument-dependent lookup and prints the id for a case.
  friend void PrintTo(const JobCase& c, std::ostream* os) { *os << c.id; }
};

class JobFileTest : public ::testing::TestWithParam<JobCase> {
 protected:
  testing::Sandbox box;
};

TEST_P(JobFileTest, WritesCompactSortedUtf8) {
  const JobCase& c = GetParam();
  auto job = write_job_file(box.root(), EXPORT_JOB, edit_document(c.groups, c.input, c.origin, c.seg));
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_EQ(job->text(), (box.root() / "zanith_export.json").string());
  EXPECT_EQ(testing::read_file(job->text()), c.bytes);
}

// Keys come out sorted at every level: the second case gives targetClass before ops and expects
// ops first. Numbers passed through origin_array become doubles, so 10 is written as 10.0, while
// an origin given as ready JSON keeps its integer 1 and its null.
INSTANTIATE_TEST_SUITE_P(
    Documents, JobFileTest,
    ::testing::Values(
        JobCase{"export_without_edits", Json::array(), "/scan/a.copc.laz", origin_array({10, 20, 0.5}),
                std::nullopt, R"({"groups":[],"input":"/scan/a.copc.laz","origin":[10.0,20.0,0.5],"seg":null})"},
        JobCase{"process_job_has_no_input", Json::parse(R"([{"targetClass":2,"ops":[{"op":"all","w":2.0}]}])"),
                std::nullopt, origin_array({531200.25, 0}), "/c/segment.seg",
                R"({"groups":[{"ops":[{"op":"all","w":2.0}],"targetClass":2}],"origin":[531200.25,0.0],"seg":"/c/segment.seg"})"},
        JobCase{"japanese_and_escapes", Json::array(), "/測量/a\\b\"c\n.laz", origin_array({}), std::nullopt,
                "{\"groups\":[],\"input\":\"/測量/a\\\\b\\\"c\\n.laz\",\"origin\":[],\"seg\":null}"},
        JobCase{"batch_origin_kept_as_given", Json::object(), "/b/data.copc.laz", Json::parse(R"({"y":1,"x":null})"),
                std::nullopt, R"({"groups":{},"input":"/b/data.copc.laz","origin":{"x":null,"y":1},"seg":null})"}),
    [](const auto& info) { return std::string(info.param.id); });

// The folder that could not be made is named, in the one that holds it, not the job file.
TEST(JobFile, AFolderThatCannotBeMadeIsNamed) {
  testing::Sandbox box;
  // A regular file stands where a folder is needed, so "cache" is the first part of file/cache/1
  // that cannot be made, and the message must name that part.
  testing::write_file(box.root() / "file", "");
  auto path = write_job_file(box.root() / "file/cache/1", PROCESS_JOB, edit_document(Json::array(), {}, Json::array(), {}));
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), "temp書込失敗: フォルダー「" + (box.root() / "file").string() +
                              "」に「cache」を作れません（途中の名前がフォルダーではありません）");
}

TEST(JobFile, ReplacesAnOlderFile) {
  testing::Sandbox box;
  // Far longer than the new "{}", so any old bytes left behind the new ones would show.
  testing::write_file(box.root() / "zanith_batch.json", std::string(1000, 'x'));
  auto job = write_job_file(box.root(), BATCH_JOB, Json::object());
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_EQ(testing::read_file(box.root() / "zanith_batch.json"), "{}");
}

// No reply names a job file: it goes with its owner, whichever way the run ended, but a file
// that a later run of the same name put there since is that run's.
TEST(JobFile, GoesWithItsOwnerUnlessALaterRunsFileIsThere) {
  testing::Sandbox box;
  const auto path = box.root() / "zanith_process.json";
  {
    auto job = write_job_file(box.root(), PROCESS_JOB, Json::object());
    ASSERT_TRUE(job.ok()) << job.error();
    EXPECT_EQ(testing::read_file(path), "{}");
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  std::optional<JobFile> earlier;
  // Moved into an optional so that reset() can end this ownership at a chosen moment, after the
  // later run has written the same path.
  earlier.emplace(std::move(*write_job_file(box.root(), PROCESS_JOB, Json::object())));
  auto later = write_job_file(box.root(), PROCESS_JOB, Json::array());
  earlier.reset();
  EXPECT_EQ(testing::read_file(path), "[]");
}

}  // namespace
}  // namespace lumivex::runner
