#include "commands/import_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "commands/bundles.hpp"
#include "commands/call.hpp"
#include "commands/locks.hpp"
#include "commands/project_reads.hpp"
#include "lock/project_lock.hpp"
#include "platform/file.hpp"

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
  // The working-COPC folders of the cache directory, in the order they were made.
  std::vector<fs::path> working_folders() const {
    std::vector<std::pair<int, fs::path>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cache, ec))
      if (const std::string name = entry.path().filename().string(); name.starts_with("copc-"))
        found.emplace_back(std::stoi(name.substr(5)), entry.path());
    std::sort(found.begin(), found.end());
    std::vector<fs::path> folders;
    for (auto& [n, path] : found) folders.push_back(path);
    return folders;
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

TEST_F(ImportTest, ConvertsIntoAWorkingFolderAndWritesARealBundle) {
  fs::create_directories(cache);
  testing::make_file(cache / "overlay.ovl", "a processing result not saved yet");
  convert_plan(R"({"ok":true,"points":12,"output":"x","seconds":1.5})");
  auto answer = call("run_import", Json{{"inputs", {"/d/a.las", "/d/b.copc.laz"}}, {"projectPath", project.string()}});
  const std::string working = Json::parse(answer->text)["copc"];
  EXPECT_EQ(fs::path(working).filename(), "data.copc.laz");
  EXPECT_EQ(fs::path(working).parent_path().parent_path(), cache);
  EXPECT_EQ(answer->text, Json({{"copc", working}, {"ok", true}, {"points", 12}, {"project_path", project.string()}}).dump());
  EXPECT_EQ(box.record()["argv"], Json({script, "/d/a.las", "/d/b.copc.laz", working}));
  EXPECT_EQ(testing::read_file(cache / "overlay.ovl"), "a processing result not saved yet");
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

TEST_F(ImportTest, ASingleCopcInputIsCopiedWithoutAToolAndCountedFromItsHeader) {
  const fs::path input = testing::make_file(box.root() / "Scan.COPC.LAZ", testing::copc_file(123456789));
  auto answer = call("run_import", Json{{"inputs", {input.string()}}, {"projectPath", project.string()}});
  EXPECT_EQ(Json::parse(answer->text)["points"], 123456789);
  EXPECT_FALSE(fs::exists(box.record_path()));
  EXPECT_EQ(copc_of(project), testing::copc_file(123456789));
  convert_plan(R"({"ok":true,"points":5})");
  answer = call("run_batch_import", Json{{"input", input.string()}, {"projectPath", project.string()}});
  EXPECT_EQ(Json::parse(answer->text)["points"], 123456789);
  EXPECT_FALSE(fs::exists(box.record_path()));
}

TEST_F(ImportTest, ACopiedInputThatIsNoWholeCopcFileIsRefused) {
  std::string cut = testing::copc_file(10);
  cut.resize(cut.size() - 1);  // the hierarchy's last byte is missing
  std::string las12 = testing::copc_file(10);
  las12[25] = 2;
  std::string no_info = testing::copc_file(10);
  no_info[375 + 2] = 'x';
  struct Case { const char* name; std::string bytes; std::string error; };
  const Case cases[] = {
      {"not_a_point_file", converted, "コピー失敗: COPC ファイルではありません（LAS ファイルではありません）"},
      {"short", "LASF", "コピー失敗: COPC ファイルではありません（ファイルが短すぎます）"},
      {"las_1_2", las12, "コピー失敗: COPC ファイルではありません（LAS 1.4 ではありません）"},
      {"no_copc_record", no_info, "コピー失敗: COPC ファイルではありません（最初のレコードが copc 情報ではありません）"},
      {"cut_short", cut, "コピー失敗: COPC ファイルではありません（ファイルが途中で切れています）"},
  };
  for (const Case& c : cases) {
    const fs::path input = testing::make_file(box.root() / "in.copc.laz", c.bytes);
    EXPECT_EQ(call("run_import", Json{{"inputs", {input.string()}}, {"projectPath", project.string()}})->text, c.error)
        << c.name;
    EXPECT_EQ(working_folders(), std::vector<fs::path>()) << c.name;
    EXPECT_FALSE(fs::exists(project)) << c.name;
  }
  EXPECT_TRUE(call("run_import", Json{{"inputs", {"/none.copc.laz"}}, {"projectPath", project.string()}})
                  ->text.starts_with("コピー失敗: "));
}

// The page shows a project whose COPC lies in the cache directory (a bundle with a
// compressed COPC member is read from its extracted copy); imports and extractions that
// run meanwhile, failed or not, leave that file and the unsaved processing outputs alone.
TEST_F(ImportTest, TheOpenProjectsCopcOutlivesImportsAndExtractions) {
  const fs::path input = testing::make_file(box.root() / "in.copc.laz", testing::copc_file(7));
  const fs::path stored = box.root() / "stored.pcproj", compressed = box.root() / "compressed.pcproj";
  testing::make_bundle(stored, Json::object(), input);
  testing::rezip(stored, compressed, "data.copc.laz");
  const Json source = testing::opened_project(compressed)["source"];
  ASSERT_EQ(source["kind"], "file");
  const fs::path shown = source["path"].get<std::string>();
  testing::make_file(cache / "overlay.ovl", "unsaved");
  testing::make_file(cache / "copc-999" / "data.copc.laz.tmp", "a killed conversion's leftover");

  convert_plan(R"({"ok":false,"error":"e"})");
  EXPECT_EQ(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->text, "e");
  convert_plan(R"({"ok":true,"points":5})");
  const std::string imported = Json::parse(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->text)["copc"];
  const std::string extracted = Json::parse(call("extract_project_copc", Json{{"path", stored.string()}})->text);
  EXPECT_EQ(testing::read_file(shown), testing::copc_file(7));
  EXPECT_EQ(testing::read_file(cache / "overlay.ovl"), "unsaved");
  EXPECT_EQ(testing::read_file(extracted), testing::copc_file(7));
  // One working COPC per owner: the leftover and the failed import's folder are gone.
  EXPECT_EQ(working_folders(), (std::vector<fs::path>{shown.parent_path(), fs::path(imported).parent_path(),
                                                      fs::path(extracted).parent_path()}));

  // A new import or extraction replaces only its own earlier one, once it is complete.
  convert_plan(R"({"ok":true,"points":5})");
  const std::string reimported = Json::parse(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->text)["copc"];
  const std::string reextracted = Json::parse(call("extract_project_copc", Json{{"path", stored.string()}})->text);
  EXPECT_EQ(working_folders(), (std::vector<fs::path>{shown.parent_path(), fs::path(reimported).parent_path(),
                                                      fs::path(reextracted).parent_path()}));
  EXPECT_EQ(testing::read_file(shown), testing::copc_file(7));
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

// The project-path check takes the lock of a new project; an import that fails or is
// cancelled before the bundle exists gives it back, so no lock file names a missing project.
TEST_F(ImportTest, AFailedImportGivesBackTheLockItTookForANewProject) {
  const fs::path lock_file = lock::lock_file_path(project);
  auto lock_held = [&] { return lock::lock_registered(lock::process_lock_registry(), project); };
  auto cancelled_import = [&] {
    box.plan({{"sleep", 60}});
    auto answer = std::async(std::launch::async, [&] {
      return call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}});
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(box.record_path()) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    call("cancel_job", Json::object());
    return answer.get();
  };
  struct Case { const char* name; std::function<std::optional<Answer>()> run; };
  const Case cases[] = {
      {"tool_error", [&] { convert_plan(R"({"ok":false,"error":"e"})");
                           return call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}}); }},
      {"batch_tool_error", [&] { convert_plan(R"({"ok":false,"error":"e"})");
                                 return call("run_batch_import", Json{{"input", "/a.las"}, {"projectPath", project.string()}}); }},
      {"copy_failure", [&] { return call("run_import", Json{{"inputs", {"/none.copc.laz"}}, {"projectPath", project.string()}}); }},
      {"cancelled", cancelled_import},
  };
  for (const Case& c : cases) {
    fs::remove(box.record_path());
    EXPECT_EQ(c.run()->kind, Answer::Kind::error) << c.name;
    EXPECT_FALSE(fs::exists(project)) << c.name;
    EXPECT_FALSE(fs::exists(lock_file)) << c.name;
    EXPECT_FALSE(lock_held()) << c.name;
  }

  // Over an existing bundle the lock stays with it, as after a successful import.
  testing::make_file(project, "an earlier project");
  convert_plan(R"({"ok":false,"error":"e"})");
  EXPECT_EQ(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->text, "e");
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_TRUE(lock_held());
  lock::release_lock(lock::process_lock_registry(), project);
  fs::remove(project);
  convert_plan(R"({"ok":true,"points":5})");
  EXPECT_EQ(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->kind, Answer::Kind::json);
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_TRUE(lock_held());

  // A lock this process held before the import is not the import's to give back.
  fs::remove(project);
  convert_plan(R"({"ok":false,"error":"e"})");
  EXPECT_EQ(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->text, "e");
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_TRUE(lock_held());
  lock::release_lock(lock::process_lock_registry(), project);
}

// No window shows a batch's projects: each lock a batch step takes is given back when the
// step ends, whatever its end; a lock the window held before stays the window's.
TEST_F(ImportTest, ABatchStepGivesBackTheLockItTook) {
  const fs::path lock_file = lock::lock_file_path(project);
  auto lock_held = [&] { return lock::lock_registered(lock::process_lock_registry(), project); };
  struct Case { const char* name; const char* result; bool bundle_before; bool held_before; };
  const Case cases[] = {
      {"written", R"({"ok":true,"points":5})", false, false},
      {"written_over_an_earlier_bundle", R"({"ok":true,"points":5})", true, false},
      {"failed_over_an_earlier_bundle", R"({"ok":false,"error":"e"})", true, false},
      {"open_in_the_window", R"({"ok":true,"points":5})", true, true},
  };
  for (const Case& c : cases) {
    fs::remove(project);
    if (c.bundle_before) testing::make_file(project, "an earlier project");
    if (c.held_before) ASSERT_TRUE(lock::acquire_lock(lock::process_lock_registry(), project, false, std::nullopt).acquired);
    convert_plan(c.result);
    (void)call("run_batch_import", Json{{"input", "/a.las"}, {"projectPath", project.string()}});
    EXPECT_EQ(fs::exists(lock_file), c.held_before) << c.name;
    EXPECT_EQ(lock_held(), c.held_before) << c.name;
    lock::release_lock(lock::process_lock_registry(), project);
  }
}

// An import killed after it took the lock of a project it never wrote leaves the lock and
// its mark; the next import removes that lock, and only that one.
TEST_F(ImportTest, TheNextImportRemovesTheLockOfAKilledImport) {
  const auto dead = testing::ended_instance();
  const fs::path dead_cache = platform::cache_dir() / std::to_string(dead.pid);
  struct Case { const char* name; lock::Holder holder; bool project_written; bool goes; };
  const Case cases[] = {
      {"killed_before_the_bundle", dead, false, true},
      {"bundle_written_after_all", dead, true, false},
      {"lock_taken_over_since", testing::ended_instance(), false, false},
      {"another_computer", testing::holder("other-pc", dead.pid, testing::now_seconds()), false, false},
  };
  for (const Case& c : cases) {
    const fs::path killed = box.root() / (std::string(c.name) + ".pcproj");
    if (c.project_written) testing::make_file(killed, "a project");
    testing::write_lock(killed, c.holder);
    fs::create_directories(dead_cache / "imports");
    testing::make_file(dead_cache / "imports" / "0", platform::resolved_path(killed).string());
    convert_plan(R"({"ok":true,"points":5})");
    EXPECT_EQ(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->kind,
              Answer::Kind::json) << c.name;
    EXPECT_EQ(fs::exists(lock::lock_file_path(killed)), !c.goes) << c.name;
    EXPECT_FALSE(fs::exists(dead_cache / "imports" / "0")) << c.name;
    lock::release_lock(lock::process_lock_registry(), project);
    fs::remove(project);
  }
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
