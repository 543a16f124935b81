#include "commands/import_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "commands/bundles.hpp"
#include "commands/call.hpp"
#include "commands/locks.hpp"
#include "commands/project_reads.hpp"

namespace lumivex::commands {
namespace {
namespace fs = std::filesystem;
using testing::call;

TEST(ConverterArgs, OnlyASingleCopcInputIsCopied) {
  for (const char* copied : {"/d/a.copc.laz", "/d/A.COPC.Laz", ".copc.laz"})
    EXPECT_FALSE(converter_args({copied}, "/c/out")) << copied;
  using List = std::vector<std::string>;
  EXPECT_EQ(converter_args({"/a.copc.laz", "/b.copc.laz"}, "/c/out"), List({"/a.copc.laz", "/b.copc.laz", "/c/out"}));
  EXPECT_EQ(converter_args({"/a.copc.laz.bak"}, "/c/out"), List({"/a.copc.laz.bak", "/c/out"}));
  EXPECT_EQ(converter_args({"/a.laz"}, "/c/out"), List({"/a.laz", "/c/out"}));
}

class ImportTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  const fs::path cache = platform::process_temp_dir();
  const fs::path batch = cache / "batch";
  const std::string script = (runner::find_environment().tools / "convert_copc.py").string();
  // Text, since the scripted launcher receives it in its JSON plan.
  const std::string converted = [] { std::string s; for (int i = 0; i < 12000; ++i) s += std::to_string(i) + ","; return s; }();
  const fs::path project = box.root() / "new.pcproj";

  // The conversion writes the working COPC (the last argument) and prints result.
  void convert_plan(const std::string& result) {
    box.plan({{"write", {{{"arg", -1}, {"text", converted}}}}, {"stdout", result + "\n"}});
  }
  std::string copc_of(const fs::path& bundle) {
    return testing::member_bytes(bundle, testing::opened_project(bundle)["source"]);
  }
};

TEST_F(ImportTest, CheckPassesTheToolsResultOn) {
  box.plan({{"stdout", "{\"ok\":false,\"error\":\"usage: convert_copc.py --check <in...>\"}\n"}, {"exit", 1}});
  EXPECT_EQ(call("run_import_check", Json{{"inputs", Json::array()}})->text,
            R"({"error":"usage: convert_copc.py --check <in...>","ok":false})");
  EXPECT_EQ(box.record()["argv"], Json({script, "--check"}));
  box.plan({{"stdout", "{\"ok\":false,\"errors\":[\"x\"],\"warnings\":[]}\n"}});
  EXPECT_EQ(call("run_import_check", Json{{"inputs", {"/a.las", "/b.e57"}}})->text, R"({"errors":["x"],"ok":false,"warnings":[]})");
  EXPECT_EQ(box.record()["argv"], Json({script, "--check", "/a.las", "/b.e57"}));
}

TEST_F(ImportTest, ConvertsIntoAnEmptiedCacheDirectoryAndWritesARealBundle) {
  fs::create_directories(cache);
  testing::make_file(cache / "overlay.ovl", "from an earlier project");
  convert_plan(R"({"ok":true,"points":12,"output":"x","seconds":1.5})");
  auto answer = call("run_import", Json{{"inputs", {"/d/a.las", "/d/b.copc.laz"}}, {"projectPath", project.string()}});
  const std::string working = (cache / "data.copc.laz").string();
  EXPECT_EQ(answer->text, Json({{"copc", working}, {"ok", true}, {"points", 12}, {"project_path", project.string()}}).dump());
  EXPECT_EQ(box.record()["argv"], Json({script, "/d/a.las", "/d/b.copc.laz", working}));
  EXPECT_FALSE(fs::exists(cache / "overlay.ovl"));
  EXPECT_EQ(testing::read_file(working), converted);
  EXPECT_EQ(copc_of(project), converted);
  EXPECT_EQ(testing::opened_project(project)["project"], Json::parse(R"({"classes":{},"editLog":[]})"));
}

TEST_F(ImportTest, NoInputsTouchNothing) {
  fs::create_directories(cache);
  testing::make_file(cache / "keep", "x");
  EXPECT_EQ(call("run_import", Json{{"inputs", Json::array()}, {"projectPath", project.string()}})->text,
            "入力ファイルがありません");
  EXPECT_TRUE(fs::exists(cache / "keep"));
}

TEST_F(ImportTest, ASingleCopcInputIsCopiedWithoutATool) {
  const fs::path input = testing::make_file(box.root() / "Scan.COPC.LAZ", converted);
  auto answer = call("run_import", Json{{"inputs", {input.string()}}, {"projectPath", project.string()}});
  EXPECT_EQ(Json::parse(answer->text)["points"], 0);
  EXPECT_FALSE(fs::exists(box.record_path()));
  EXPECT_EQ(copc_of(project), converted);
  EXPECT_TRUE(call("run_import", Json{{"inputs", {"/none.copc.laz"}}, {"projectPath", project.string()}})
                  ->text.starts_with("コピー失敗: "));
}

TEST_F(ImportTest, ConversionResults) {
  struct Case { const char* result; std::string reply; };
  const Case cases[] = {
      {R"({"ok":1,"error":"e1"})", "e1"},
      {R"({"ok":"true"})", "変換失敗"},
      {R"({"ok":false,"error":""})", ""},
      {R"({"ok":false,"error":"a / b"})", "a / b"},
      {R"([true])", "変換失敗"},
      {R"({"ok":true,"points":12.5})", "0"},
      {R"({"ok":true,"points":"12"})", "0"},
      {R"({"ok":true})", "0"},
      {R"({"ok":true,"points":-3})", "-3"},
      {R"({"ok":true,"points":9223372036854775808})", "0"},
      {R"({"ok":true,"points":9223372036854775807})", "9223372036854775807"},
  };
  for (const Case& c : cases) {
    convert_plan(c.result);
    auto answer = call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}});
    if (answer->kind == Answer::Kind::error) EXPECT_EQ(answer->text, c.reply) << c.result;
    else EXPECT_EQ(Json::parse(answer->text)["points"].dump(), c.reply) << c.result;
  }
}

TEST_F(ImportTest, BatchImportPassesDroppedExtraAndRemovesItsFolder) {
  struct Case { const char* result; const char* dropped; };
  const Case cases[] = {{R"({"ok":true,"points":5,"dropped_extra":["a","b"]})", R"(["a","b"])"},
                        {R"({"ok":true,"points":5})", "null"}};
  for (const Case& c : cases) {
    convert_plan(c.result);
    auto answer = call("run_batch_import", Json{{"input", "/d/x.las"}, {"projectPath", project.string()}});
    EXPECT_EQ(answer->text, R"({"dropped_extra":)" + std::string(c.dropped) + R"(,"ok":true,"points":5,"project_path":")" +
                                project.string() + "\"}");
    EXPECT_EQ(box.record()["argv"], Json({script, "/d/x.las", (batch / "data.copc.laz").string()}));
    EXPECT_FALSE(fs::exists(batch));
    EXPECT_EQ(copc_of(project), converted);
  }
}

TEST_F(ImportTest, BatchImportRemovesItsFolderWhenTheBundleCannotBeWritten) {
  convert_plan(R"({"ok":true,"points":5})");
  auto answer = call("run_batch_import", Json{{"input", "/d/x.las"}, {"projectPath", (box.root() / "no/dir/p.pcproj").string()}});
  EXPECT_EQ(answer->kind, Answer::Kind::error);
  EXPECT_FALSE(fs::exists(batch));
}

TEST_F(ImportTest, CancellingABatchImportDeletesItsTemporaryOutput) {
  box.plan({{"touch", {{{"arg", -1}, {"suffix", ".tmp"}}}}, {"sleep", 60}});
  auto answer = std::async(std::launch::async, [&] {
    return call("run_batch_import", Json{{"input", "/d/x.las"}, {"projectPath", project.string()}});
  });
  const fs::path tmp = batch / "data.copc.laz.tmp";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(tmp) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(tmp));
  call("cancel_job", Json::object());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(answer.get()->text, "python exit 137: ");
  EXPECT_FALSE(fs::exists(project));
}

TEST_F(ImportTest, AnImportNeverOverwritesABundleAnotherEditorHolds) {
  const std::string original = testing::ramp(1000, 9);
  struct Case { lock::Holder holder; std::string error; };
  const Case cases[] = {
      {testing::other_instance(), testing::SELF_DOUBLE},
      {testing::holder("other-pc", 42, testing::now_seconds() - 3600), testing::held_by("someone（other-pc）")},
  };
  for (const Case& c : cases) {
    testing::make_file(project, original);
    testing::write_lock(project, c.holder);
    convert_plan(R"({"ok":true,"points":5})");
    EXPECT_EQ(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->text, c.error);
    EXPECT_EQ(call("run_batch_import", Json{{"input", "/a.las"}, {"projectPath", project.string()}})->text, c.error);
    EXPECT_EQ(testing::read_file(project), original);
    EXPECT_FALSE(fs::exists(box.record_path()));
  }
}

}  // namespace
}  // namespace lumivex::commands
