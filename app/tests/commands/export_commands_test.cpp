#include "commands/export_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands/bundles.hpp"
#include "commands/call.hpp"
#include "platform/file.hpp"
#include "runner/tool_result.hpp"

namespace lumivex::commands {
namespace {
namespace fs = std::filesystem;
using testing::call;

// Members are initialised in the order they are declared. The sandbox therefore stands before the
// initialisers below it ask for the temp folder and the tools folder, and it is destroyed after
// them.
class ExportTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  const fs::path cache = platform::process_temp_dir().value();
  const fs::path batch = cache / "batch";
  // This is the first entry of each expected argv. The input is therefore argument 1 and the
  // output argument 2, which is how the plans below address them.
  const std::string script = (runner::find_environment().tools / "apply_edits.py").string();

  // Gives a complete, valid set of arguments for `run_export`. Keys in `extra` replace the
  // defaults of the same name or are added beside them, so a test states just what it changes.
  Json export_args(Json extra = Json::object()) {
    Json a{{"input", "/d/site.copc.laz"}, {"output", "/out/site.las"}, {"format", "las"},
           {"origin", {10, 20, 0.5}}, {"groups", Json::array()}};
    // A case written as `{}` arrives here as a JSON null, not as an empty object, and `update`
    // throws on a null. The check lets such a case mean "the defaults".
    if (extra.is_object()) a.update(extra);
    return a;
  }
};

TEST_F(ExportTest, UnknownFormatsAreRefusedBeforeAnythingIsWritten) {
  // The match is exact: upper case is refused, and so is a file extension that is not a format
  // name. The empty string shows that the message still ends cleanly with nothing after the colon.
  for (const char* format : {"LAS", "copc.laz", ""}) {
    EXPECT_EQ(call("run_export", export_args({{"format", format}}))->text, std::string("未知の出力形式: ") + format);
    // The project `/p` is not prepared by the test, yet the reply speaks of the format, so the
    // format is checked before the project is opened.
    EXPECT_EQ(call("run_batch_export", Json{{"project", "/p"}, {"output", "/o"}, {"format", format}})->text,
              std::string("未知の出力形式: ") + format);
  }
  // The job file would be written in this folder, so an empty result shows the refusal came before
  // that step. The missing record shows that the tool did not start.
  EXPECT_TRUE(testing::written_in(cache).empty());
  EXPECT_FALSE(fs::exists(box.record_path()));
}

TEST_F(ExportTest, ArgumentListsAndTheJobFile) {
  box.plan({{"stdout", "{\"ok\":true}\n"}});
  // The expected argv needs the exact path, so the job file's name is fixed here. Renaming it in
  // the command breaks this test.
  const std::string job = (cache / "zanith_export.json").string();
  struct Case { Json extra; Json argv; };
  // An explicit null for an optional argument counts as absent, and `keepDeleted` set to false
  // adds no flag. When both options are given, the overlay pair comes before `--keep-deleted`.
  const Case cases[] = {
      {{}, {script, "/d/site.copc.laz", "/out/site.las", job, "las"}},
      {{{"overlay", nullptr}, {"keepDeleted", nullptr}, {"seg", nullptr}}, {script, "/d/site.copc.laz", "/out/site.las", job, "las"}},
      {{{"overlay", "/c/o.ovl"}, {"keepDeleted", true}, {"format", "e57"}},
       {script, "/d/site.copc.laz", "/out/site.las", job, "e57", "--overlay-in", "/c/o.ovl", "--keep-deleted"}},
      {{{"keepDeleted", false}}, {script, "/d/site.copc.laz", "/out/site.las", job, "las"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(call("run_export", export_args(c.extra))->kind, Answer::Kind::json);
    EXPECT_EQ(box.record()["argv"], c.argv);
    // The same bytes are expected in each case, because the format, the overlay and the
    // deleted-points flag travel in argv and not in the job. The keys come out sorted, and the
    // origin is written as floating-point numbers: 10 becomes 10.0. The job file itself is gone by
    // now, as the next check shows, so these bytes come from a copy taken during the run.
    EXPECT_EQ(box.job_bytes(), R"({"groups":[],"input":"/d/site.copc.laz","origin":[10.0,20.0,0.5],"seg":null})");
    EXPECT_FALSE(fs::exists(job)) << "no reply names the job file: it goes with its run";
  }
}

TEST_F(ExportTest, TheReplyNamesTheWrittenFileByItsName) {
  struct Case { const char* printed; const char* reply; };
  // The output's folder is cut off when the path ends in a real file name, also in a reply with
  // `ok` false: `/out/site.las` becomes `site.las`. A path ending in `..` has no such name and
  // stays whole. An output that is not a string, or a result that is not an object, passes through
  // unchanged.
  const Case cases[] = {
      {R"({"ok":true,"output":"/out/site.las","kept":3})", R"({"kept":3,"ok":true,"output":"site.las"})"},
      {R"({"ok":true,"output":"/out/.."})", R"({"ok":true,"output":"/out/.."})"},
      {R"({"ok":false,"output":"/out/site.las","error":"x"})", R"({"error":"x","ok":false,"output":"site.las"})"},
      {R"({"ok":true,"output":5})", R"({"ok":true,"output":5})"},
      {R"([1,2])", R"([1,2])"},
  };
  for (const Case& c : cases) {
    box.plan({{"stdout", std::string(c.printed) + "\n"}});
    EXPECT_EQ(call("run_export", export_args())->text, c.reply);
  }
}

// Once the output is in place the export stands: a folder the tool could not sync after it,
// and class counts that could not follow it, are told in the warning, never as a failure.
TEST_F(ExportTest, WhatCouldNotFollowTheOutputIsAWarning) {
  // This ends with an open bracket. The reason taken from the errno goes in next, and `power_cut`
  // begins with the closing bracket, so the three parts must be joined in that order.
  const std::string unsynced = "「/out/site.las」を書き出しましたが、フォルダー「/out」の変更をディスクに書き込めませんでした（";
  const std::string power_cut = "）。電源が切れると、書き出す前の状態に戻ることがあります";
  const std::string no_counts = "「/out/site.las」を書き出しましたが、クラス別の点数を記録する「site.las.classes.json」は書き出されていません";
  struct Case { const char* printed; Json warning; };
  // The errno picks the reason: 5 gives the read/write failure and 22 the operation that is
  // impossible in this place. When both problems occur, the two sentences are joined with "。", the
  // folder first. An explicit null in `classes_file` brings the second sentence, while a missing
  // key brings none, as the first case shows. The last case holds entries without a usable path,
  // which are skipped without a warning.
  const Case cases[] = {
      {R"({"ok":true,"unsynced":[{"path":"/out/site.las","errno":5}]})", unsynced + "ディスクの読み書きに失敗しました" + power_cut},
      {R"({"ok":true,"unsynced":[{"path":"/out/site.las","errno":22}],"classes_file":null})",
       unsynced + "この場所ではできない操作です" + power_cut + "。" + no_counts},
      {R"({"ok":true,"classes_file":null})", no_counts},
      {R"({"ok":true,"classes_file":"site.las.classes.json","unsynced":[5,{"path":3,"errno":5},{"errno":5}]})", nullptr},
  };
  for (const Case& c : cases) {
    box.plan({{"stdout", std::string(c.printed) + "\n"}});
    auto answer = call("run_export", export_args());
    ASSERT_EQ(answer->kind, Answer::Kind::json) << c.printed;
    const Json reply = json::parse_json(answer->text).value();
    // The default is a JSON null, so a reply without the key compares equal to the `nullptr` of
    // the last case.
    EXPECT_EQ(reply.value("warning", Json()), c.warning) << c.printed;
    // The raw list is consumed when the warning is made and must not reach the caller beside it.
    EXPECT_FALSE(reply.contains("unsynced")) << c.printed;
    EXPECT_TRUE(reply["ok"].get<bool>());
  }
}

// The folder that cannot be made is named, never the job file in it.
TEST_F(ExportTest, AJobFileThatCannotBeWrittenStopsBeforeTheTool) {
  // A regular file stands where a parent folder is needed, so creating `Lumivex` under it fails
  // with ENOTDIR. This does not depend on permissions, so it also holds when the tests run as
  // root.
  testing::write_file(box.root() / "blocked", "");
  ::setenv("XDG_CACHE_HOME", (box.root() / "blocked").c_str(), 1);  // the cache folder cannot be made
  const std::string cannot_create =
      "temp書込失敗: " + platform::file_error(ENOTDIR, box.root() / "blocked" / "Lumivex", platform::FileAction::create);
  EXPECT_EQ(call("run_export", export_args())->text, cannot_create);
  // `run_process` must fail with the same words as the export, so a change to how one of them
  // reports the job file's folder has to keep the other in step.
  EXPECT_EQ(call("run_process", Json{{"input", "/i"}, {"op", "ground"}, {"params", Json::object()}, {"origin", Json::array()},
                                     {"groups", {Json::object()}}})->text,
            cannot_create);
  EXPECT_FALSE(fs::exists(box.record_path()));
}

// The tool renames its output into place, then its class-count file; a tool that ends without
// its result after the first rename (killed, crashed, out of memory) leaves the output whole.
// Its temporaries go, and the export stands: the reply is ok, its warning says what is on the
// disk, in the user's words.
struct KilledExportCase {
  // Used as the test's name suffix, so it must be unique among the cases and hold just letters,
  // digits and underscores.
  const char* id;
  bool output_before;   // an earlier file at the output
  bool sidecar_before;  // and its class-count file
  Json plan;            // what the tool does before it is killed
  std::string said;     // the reply's warning, {out} for the output's path; empty: the memory advice, a failure
  const char* output_after;   // what the output holds afterwards
  const char* sidecar_after;  // and its class-count file; none when null
  // GoogleTest finds this by argument-dependent lookup and prints the id in place of a dump of the
  // struct's bytes.
  friend void PrintTo(const KilledExportCase& c, std::ostream* os) { *os << c.id; }
};

// The parameter interface is mixed in separately because the base is a plain fixture, not one made
// with `TestWithParam`.
class KilledExportTest : public ExportTest, public ::testing::WithParamInterface<KilledExportCase> {
 protected:
  const fs::path out = box.root() / "out" / "site.las";
  const std::string sidecar = out.string() + ".classes.json";

  void SetUp() override {
    fs::create_directories(out.parent_path());
    if (GetParam().output_before) testing::write_file(out, "old points");
    if (GetParam().sidecar_before) testing::write_file(sidecar, "old counts");
  }
  // Compares the reply with the case. The ASSERT lines return from this helper alone, so the
  // caller still goes on to `expect_disk` after a failure here.
  void expect_reply(const std::optional<Answer>& answer) const {
    ASSERT_TRUE(answer);
    std::string said = GetParam().said;
    // With no warning expected, the output was not replaced, so the run counts as failed and the
    // reply is the memory advice as an error.
    if (said.empty()) {
      EXPECT_EQ(answer->kind, Answer::Kind::error);
      EXPECT_EQ(answer->text, runner::MEMORY_ADVICE);
      return;
    }
    ASSERT_EQ(answer->kind, Answer::Kind::json) << answer->text;
    const Json reply = json::parse_json(answer->text).value();
    EXPECT_EQ(reply.value("ok", false), true);
    // The placeholder is five bytes long. A non-empty `said` must contain it, since `replace`
    // throws when `find` comes back with no position.
    EXPECT_EQ(reply.value("warning", ""), said.replace(said.find("{out}"), 5, out.string()));
    // The reply may name the class-count file just when this run wrote it. Counts left from an
    // earlier export are on disk too, but `classes_file` must not be a string for them.
    EXPECT_EQ(reply["classes_file"].is_string(), GetParam().sidecar_after && std::string(GetParam().sidecar_after) == "new counts");
  }
  // Both temporaries are looked up with `symlink_status`, which examines the name itself, so even
  // a link leading nowhere would count as left behind.
  void expect_disk() const {
    EXPECT_FALSE(fs::exists(fs::symlink_status(out.string() + ".tmp")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sidecar + ".tmp")));
    EXPECT_EQ(testing::read_file(out), GetParam().output_after);
    if (GetParam().sidecar_after) EXPECT_EQ(testing::read_file(sidecar), GetParam().sidecar_after);
    else EXPECT_FALSE(fs::exists(sidecar));
  }
};

const std::string WHOLE = "エクスポートが中断されましたが、「{out}」は最後まで書き出されています。";
// In these plan steps `arg` picks a path from argv, here the output, and `suffix` is appended to
// it to reach the neighbouring files.
const Json REPLACE_OUTPUT{{"arg", 2}, {"text", "new points"}};
const Json REPLACE_SIDECAR{{"arg", 2}, {"suffix", ".classes.json"}, {"text", "new counts"}};
const Json TOUCH_SIDECAR_TMP{{"arg", 2}, {"suffix", ".classes.json.tmp"}};

TEST_P(KilledExportTest, RunExport) {
  box.plan(GetParam().plan);
  // The real output path goes in through `export_args`, so the planned steps on argument 2 act on
  // the same file that `expect_disk` reads.
  expect_reply(call("run_export", export_args({{"output", out.string()}})));
  expect_disk();
}

TEST_P(KilledExportTest, RunBatchExport) {
  const fs::path copc = testing::make_file(box.root() / "a.copc.laz", testing::copc_file(100) + testing::ramp(1000));
  // The path is spliced into the JSON text unescaped, which works as long as the sandbox path
  // holds no quote or backslash.
  const fs::path legacy = testing::make_file(box.root() / "p.json", R"({"source":{"copcPath":")" + copc.string() + "\"}}");
  box.plan(GetParam().plan);
  expect_reply(call("run_batch_export", Json{{"project", legacy.string()}, {"output", out.string()}, {"format", "las"}}));
  expect_disk();
  // The work folder has to go after a killed tool as well, not just after a clean end.
  EXPECT_FALSE(fs::exists(batch));
}

// The cases follow the tool's progress: killed while the output is still a temporary, after the
// output's rename, and after both renames but before the result line. The second and third share
// one plan and differ in the earlier files alone. Without old counts the warning says that none
// were written; with them it says that the neighbouring file belongs to a previous export and does
// not match. In the first case both old files must survive untouched.
INSTANTIATE_TEST_SUITE_P(
    Moments, KilledExportTest,
    ::testing::Values(
        KilledExportCase{"before_the_output", true, true,
                         {{"touch", Json::array({{{"arg", 2}, {"suffix", ".tmp"}}})},
                          {"stderr", "memory allocation of 1048576 bytes failed\n"}, {"signal", 6}},
                         "", "old points", "old counts"},
        KilledExportCase{"writing_the_class_counts", false, false,
                         {{"replace", Json::array({REPLACE_OUTPUT})}, {"touch", Json::array({TOUCH_SIDECAR_TMP})}, {"signal", 9}},
                         WHOLE + "クラス別の点数を記録する「site.las.classes.json」は書き出されていません", "new points", nullptr},
        KilledExportCase{"writing_the_class_counts_over_earlier_ones", true, true,
                         {{"replace", Json::array({REPLACE_OUTPUT})}, {"touch", Json::array({TOUCH_SIDECAR_TMP})}, {"signal", 9}},
                         WHOLE + "同じフォルダーの「site.las.classes.json」は前のエクスポートのもので、このファイルの点数とは合いません",
                         "new points", "old counts"},
        KilledExportCase{"before_the_result_line", true, true,
                         {{"replace", Json::array({REPLACE_OUTPUT, REPLACE_SIDECAR})}, {"signal", 11}},
                         WHOLE + "クラス別の点数を記録した「site.las.classes.json」も書き出されています", "new points",
                         "new counts"}),
    [](const auto& info) { return std::string(info.param.id); });

// A cancel after the output is in place: the export stands, with the same words as its warning,
// and the class-count file's temporary, which the tool was writing, goes.
TEST_F(ExportTest, ACancelAfterTheOutputIsInPlaceSaysSo) {
  const fs::path out = box.root() / "site.laz";
  box.plan({{"replace", Json::array({REPLACE_OUTPUT})}, {"touch", Json::array({TOUCH_SIDECAR_TMP})}, {"sleep", 60}});
  // The call does not return until the run ends, so it needs a thread of its own while this one
  // watches the disk and cancels.
  auto exported = std::async(std::launch::async, [&] { return call("run_export", export_args({{"output", out.string()}})); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The stand-in makes the class-count temporary before it puts the output in place: the cancel
  // waits for both.
  const auto in_place = [&] {
    // The content is compared too, because the file could be seen before its text is in it. The
    // existence checks come first so that nothing is read before it is there.
    return fs::exists(out.string() + ".classes.json.tmp") && fs::exists(out) && testing::read_file(out) == "new points";
  };
  while (!in_place() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  call("cancel_job", Json::object());
  const Json reply = json::parse_json(exported.get()->text).value();
  // The whole object is compared, so an extra key in the reply fails the test as well.
  EXPECT_EQ(reply, (Json{{"ok", true}, {"output", "site.laz"}, {"classes_file", nullptr},
                         {"warning", "エクスポートが中断されましたが、「" + out.string() +
                                         "」は最後まで書き出されています。クラス別の点数を記録する「site.laz.classes.json」は書き出されていません"}}));
  EXPECT_FALSE(fs::exists(out.string() + ".classes.json.tmp"));
  EXPECT_EQ(testing::read_file(out), "new points");
}

// Adds real input files for exports that start from a project. They are written while the members
// are initialised, so `copc_bytes` must stay above `copc`.
class BatchExportTest : public ExportTest {
 protected:
  const std::string copc_bytes = testing::copc_file(100) + testing::ramp(100000);
  const fs::path copc = testing::make_file(box.root() / "a.copc.laz", copc_bytes);
  const fs::path overlay = testing::make_file(box.root() / "a.ovl", testing::overlay_file(100));
  const fs::path seg = testing::make_file(box.root() / "a.seg", testing::segment_file(100));
  const fs::path kept = box.root() / "kept.copc.laz";
  Json batch_args(const fs::path& project) { return {{"project", project.string()}, {"output", "/out/x.laz"}, {"format", "laz"}}; }
};

TEST_F(BatchExportTest, ABundleIsExtractedIntoTheBatchFolderWhichGoesAfterwards) {
  const fs::path bundle = box.root() / "site.pcproj";
  const Json log = Json::parse(R"([{"targetClass":2,"ops":[]}])");
  testing::make_bundle(bundle, Json{{"editLog", log}, {"origin", {1, 2.5, 3}}}, copc, overlay, seg);
  box.plan({{"stdout", "{\"ok\":true,\"output\":\"/out/x.laz\"}\n"}, {"keep", {{{"arg", 1}, {"to", kept.string()}}}}});
  // The batch command passes the output on as the full path, whereas `run_export` shortens it to
  // the file name.
  EXPECT_EQ(call("run_batch_export", batch_args(bundle))->text, R"({"ok":true,"output":"/out/x.laz"})");
  // The members are extracted under fixed names, and the overlay goes to the tool as an argument.
  // The segment file goes through the job instead.
  const Json argv{script, (batch / "data.copc.laz").string(), "/out/x.laz", (batch / "zanith_batch.json").string(),
                  "laz", "--overlay-in", (batch / "overlay.ovl").string()};
  EXPECT_EQ(box.record()["argv"], argv);
  // The project's `editLog` becomes `groups`, and its origin is carried over as stored: 1 stays 1
  // and is not rewritten as 1.0, unlike the origin given to `run_export`.
  EXPECT_EQ(box.job_bytes(), R"({"groups":[{"ops":[],"targetClass":2}],"input":")" + (batch / "data.copc.laz").string() +
                                 R"(","origin":[1,2.5,3],"seg":")" + (batch / "segment.seg").string() + "\"}");
  EXPECT_EQ(testing::read_file(kept), copc_bytes);
  EXPECT_FALSE(fs::exists(batch));
}

TEST_F(BatchExportTest, ABundleWithACompressedCopcAndNoOptionalMembers) {
  const fs::path stored = box.root() / "s.pcproj", bundle = box.root() / "c.pcproj";
  testing::make_bundle(stored, Json::object(), copc);
  // Repacks the bundle with these two members compressed. The comparison with `kept` below then
  // proves that the tool receives the points expanded again, byte for byte.
  testing::rezip(stored, bundle, "data.copc.laz,project.json");
  // The tool ends with exit code 1 but has printed its result line. That line is what the reply
  // carries, not a general message about the failed process.
  box.plan({{"stdout", "{\"ok\":false,\"error\":\"e\"}\n"}, {"exit", 1}, {"keep", {{{"arg", 1}, {"to", kept.string()}}}}});
  EXPECT_EQ(call("run_batch_export", batch_args(bundle))->text, R"({"error":"e","ok":false})");
  // Five entries are the script, input, output, job file and format, so no overlay option is
  // passed when the bundle has no overlay.
  EXPECT_EQ(box.record()["argv"].size(), 5u);
  // A bundle without an origin gets three zeros and one without segments gets a null. An origin
  // explicitly stored as null in a legacy file stays null instead, as the legacy test shows.
  EXPECT_EQ(box.job_bytes(), R"({"groups":[],"input":")" + (batch / "data.copc.laz").string() +
                                 R"(","origin":[0.0,0.0,0.0],"seg":null})");
  EXPECT_EQ(testing::read_file(kept), copc_bytes);
  EXPECT_FALSE(fs::exists(batch));
}

TEST_F(BatchExportTest, AnExportOverWhatItReadsOrAnOpenProjectIsRefusedBeforeAnything) {
  const fs::path bundle = box.root() / "site.pcproj";
  testing::make_bundle(bundle, Json::object(), copc, overlay);
  const std::string bundle_bytes = testing::read_file(bundle);
  const std::string refused = "出力先が入力ファイルまたは開いているプロジェクトと同じです: ";
  const fs::path other_spelling = box.root() / "sub" / ".." / "site.pcproj";
  // The folder must exist, because the system resolves `sub/..` by going through `sub`.
  fs::create_directories(box.root() / "sub");
  // The second spelling differs as text but leads to the same file, so comparing the strings would
  // not be enough. The message repeats the path as the caller wrote it.
  for (const fs::path& target : {bundle, other_spelling}) {
    Json args = batch_args(bundle);
    args["output"] = target.string();
    EXPECT_EQ(call("run_batch_export", args)->text, refused + target.string());
  }
  // Both files that the export reads are tried as its output, the overlay as well as the input.
  for (const fs::path& source : {copc, overlay}) {
    EXPECT_EQ(call("run_export", export_args({{"input", copc.string()}, {"overlay", overlay.string()},
                                              {"output", source.string()}}))->text,
              refused + source.string());
  }
  // The project open in this program, exported from its extracted COPC.
  ASSERT_EQ(Json::parse(call("acquire_project_lock", Json{{"path", bundle.string()}})->text)["acquired"], true);
  // The bundle is not among this call's inputs. It is refused because this program holds its
  // project lock, taken just above.
  EXPECT_EQ(call("run_export", export_args({{"input", copc.string()}, {"output", bundle.string()}}))->text,
            refused + bundle.string());
  call("release_project_lock", Json{{"path", bundle.string()}});
  EXPECT_EQ(testing::read_file(bundle), bundle_bytes);
  EXPECT_EQ(testing::read_file(copc), copc_bytes);
  EXPECT_FALSE(fs::exists(box.record_path()));
  EXPECT_FALSE(fs::exists(batch));
}

TEST_F(BatchExportTest, LegacyProjectFiles) {
  box.plan({{"stdout", "{\"ok\":true}\n"}});
  // A legacy project is a plain JSON file that refers to its points by path, so nothing is
  // extracted and that path goes to the tool directly. The non-ASCII character checks that it
  // arrives unchanged both in argv and in the job.
  const fs::path legacy = testing::make_file(box.root() / "p.json",
                                             R"({"origin":null,"source":{"copcPath":"/d/测.copc.laz"}})");
  EXPECT_EQ(call("run_batch_export", batch_args(legacy))->text, R"({"ok":true})");
  EXPECT_EQ(box.record()["argv"][1], "/d/测.copc.laz");
  EXPECT_EQ(box.job_bytes(), R"({"groups":[],"input":"/d/测.copc.laz","origin":null,"seg":null})");

  EXPECT_EQ(call("run_batch_export", batch_args(testing::make_file(box.root() / "q.json", R"({"source":{}})")))->text,
            "プロジェクトに COPC 参照がありません（「" + (box.root() / "q.json").string() + "」は点群ファイルを指していません）");
  // An empty file opens but does not parse, while a missing one fails at opening. Just the
  // beginnings are compared, since the rest gives the detail of the failure.
  EXPECT_TRUE(call("run_batch_export", batch_args(testing::make_file(box.root() / "e", "")))->text.starts_with("解析失敗: "));
  EXPECT_TRUE(call("run_batch_export", batch_args(box.root() / "none"))->text.starts_with("open failed: "));
}

// A project that fails on its way to the tool leaves nothing in the work folder, whatever
// was extracted before the failure: the overlay, the segment file, the start of the points.
TEST_F(BatchExportTest, AProjectThatFailsLeavesNoExtractedMembers) {
  // `drop` names a member that is left out when the bundle is repacked; an empty string leaves out
  // none.
  struct Case { const char* name; std::string copc; const char* drop; std::string error_start; };
  const fs::path stored = box.root() / "s.pcproj", bundle = box.root() / "c.pcproj";
  // In the first case there are no points to extract. In the second, 8 MiB of zero bytes stand in
  // for the points, so the failure comes from their content and not from a missing member.
  const Case cases[] = {
      {"no_copc_member", copc_bytes, "data.copc.laz", "COPC 無し: "},
      {"copc_member_is_no_point_data", std::string(8 << 20, '\0'), "",
       "「" + bundle.string() + "」の点群データ（data.copc.laz）が COPC ファイルではありません（LAS ファイルではありません）"},
  };
  for (const Case& c : cases) {
    // The overlay and segment file are included so that there are other members which could be
    // left behind when the points fail.
    testing::make_bundle(stored, Json::object(), testing::make_file(box.root() / "points", c.copc), overlay, seg);
    testing::rezip(stored, bundle, "data.copc.laz", c.drop);
    const std::string reply = call("run_batch_export", batch_args(bundle))->text;
    EXPECT_TRUE(reply.starts_with(c.error_start)) << c.name << ": " << reply;
    EXPECT_FALSE(fs::exists(batch)) << c.name;
    EXPECT_FALSE(fs::exists(box.record_path())) << c.name;
  }
}

}  // namespace
}  // namespace lumivex::commands
