/*
 * Drives run_process with a planned tool in a sandbox and checks what reaches the tool, what the
 * caller gets back and which files remain. A test first sets the plan, then calls the command,
 * then reads the recorded argument list or job file. The tests cover refusals before any run, the
 * output path and flags of each operation, the job file for groups, a failing tool, cancelling and
 * two runs at once.
 */
#include "commands/process_command.hpp"

#include <gtest/gtest.h>

#include <future>

#include "commands/call.hpp"
#include "platform/folders.hpp"
#include "runner/run_python.hpp"
#include "runner/sandbox.hpp"
#include "runner/tool_environment.hpp"

namespace lumivex::commands {
namespace {
namespace fs = std::filesystem;

class ProcessCommandTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  const fs::path cache = platform::process_temp_dir().value();
  const std::string script = (runner::find_environment().tools / "process.py").string();

  // The base call has its keys and numbers in a telling form: b before a, and a whole 2 in origin,
  // so that sorting and conversion show in the output. Keys in extra replace those of the base; a
  // null extra, which is what {} gives in the case tables, changes nothing.
  Json args(const char* op, Json extra = Json::object()) {
    Json a{{"input", "/data/scan.copc.laz"}, {"op", op}, {"params", Json{{"b", 1}, {"a", 2.0}}},
           {"origin", {1.5, 2, 0}}, {"groups", Json::array()}};
    if (extra.is_object()) a.update(extra);
    return a;
  }
  // Sets a fresh plan for each call and returns the arguments the tool recorded, with the script
  // at index 0.
  Json run(const Json& payload) {
    box.plan({{"stdout", "{\"ok\":true,\"n\":1}\n"}});
    auto answer = testing::call("run_process", payload);
    EXPECT_TRUE(answer);
    EXPECT_EQ(answer->kind, Answer::Kind::json) << answer->text;
    return box.record()["argv"];
  }
};

TEST_F(ProcessCommandTest, RefusesUnknownOperationsAndBakeWithoutOverlayBeforeAnything) {
  struct Case { const char* op; Json extra; std::string error; };
  // Operation names are matched exactly, including case, and the output suffix denoised is not
  // one. For bake, a null or false overlayOut counts as absent.
  const Case cases[] = {
      {"Ground", {}, "未知の処理: Ground"},
      {"denoised", {}, "未知の処理: denoised"},
      {"bake", {}, "編集の確定はオーバーレイ経路でのみ実行できます"},
      {"bake", {{"overlayOut", nullptr}}, "編集の確定はオーバーレイ経路でのみ実行できます"},
      {"bake", {{"overlayOut", false}}, "編集の確定はオーバーレイ経路でのみ実行できます"},
  };
  for (const Case& c : cases) {
    auto answer = testing::call("run_process", args(c.op, c.extra));
    EXPECT_EQ(answer->text, c.error);
  }
  // The record appears only once the tool has run, so its absence shows the refusal came first.
  EXPECT_FALSE(fs::exists(box.record_path()));
  EXPECT_TRUE(testing::written_in(cache).empty());
}

TEST_F(ProcessCommandTest, ArgumentListsByRoute) {
  const std::string params = R"({"a":2.0,"b":1})";
  struct Case { const char* op; Json extra; Json argv; };
  // The output is beside the input unless overlayOut is true, which moves it to overlay.ovl in the
  // cache. A segment run writes segment.seg there either way, and overlayOut only adds the flag.
  // Groups that are null, an object, text or an empty array add no job file argument, and a null
  // overlayIn adds no flag.
  const Case cases[] = {
      {"ground", {}, {script, "/data/scan.copc.laz", "/data/scan_ground.copc.laz", "ground", params}},
      {"denoise", {{"groups", nullptr}}, {script, "/data/scan.copc.laz", "/data/scan_denoised.copc.laz", "denoise", params}},
      {"dedup", {{"groups", Json::object()}, {"overlayIn", "/o/in.ovl"}},
       {script, "/data/scan.copc.laz", "/data/scan_dedup.copc.laz", "dedup", params, "--overlay-in", "/o/in.ovl"}},
      {"bake", {{"overlayOut", true}, {"groups", "text"}},
       {script, "/data/scan.copc.laz", (cache / "overlay.ovl").string(), "bake", params, "--overlay-out"}},
      {"ground", {{"overlayOut", true}, {"overlayIn", nullptr}},
       {script, "/data/scan.copc.laz", (cache / "overlay.ovl").string(), "ground", params, "--overlay-out"}},
      {"segment", {{"overlayOut", false}}, {script, "/data/scan.copc.laz", (cache / "segment.seg").string(), "segment", params}},
      {"segment", {{"overlayOut", true}},
       {script, "/data/scan.copc.laz", (cache / "segment.seg").string(), "segment", params, "--overlay-out"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(args(c.op, c.extra)), c.argv) << c.op;
  EXPECT_FALSE(fs::exists(cache / "zanith_process.json"));
}

TEST_F(ProcessCommandTest, GroupsGoIntoTheJobFileAsTheFifthArgument) {
  const Json groups = Json::parse(R"([{"targetClass":7,"ops":[{"op":"add","seg":[3,1]}]}])");
  const Json argv = run(args("ground", {{"groups", groups}, {"overlayOut", true}, {"seg", "/c/測量.seg"}}));
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[5], (cache / "zanith_process.json").string());
  EXPECT_EQ(argv[6], "--overlay-out");
  // Keys are sorted, origin becomes floating point (2 is written as 2.0) and the Japanese path
  // stays unescaped.
  EXPECT_EQ(box.job_bytes(),
            R"({"groups":[{"ops":[{"op":"add","seg":[3,1]}],"targetClass":7}],"origin":[1.5,2.0,0.0],"seg":"/c/測量.seg"})");
  // The tool side reads the same values back.
  EXPECT_EQ(box.record()["job"], (Json{{"groups", groups}, {"origin", {1.5, 2.0, 0.0}}, {"seg", "/c/測量.seg"}}));

  // No reply names it: it goes with its run. A call without groups passes none.
  EXPECT_FALSE(fs::exists(cache / "zanith_process.json"));
  // Script, input, output, operation and params.
  EXPECT_EQ(run(args("ground")).size(), 5u);
}

TEST_F(ProcessCommandTest, ToolFailureObjectIsTheReply) {
  box.plan({{"stdout", "{\"ok\":false,\"error\":\"処理失敗: boom\"}\n"}, {"exit", 1}});
  auto answer = testing::call("run_process", args("ground"));
  EXPECT_EQ(answer->kind, Answer::Kind::json);
  // Exit code 1 does not turn the reply into an error text: the tool's own object is passed on,
  // with its keys sorted.
  EXPECT_EQ(answer->text, R"({"error":"処理失敗: boom","ok":false})");
}

TEST_F(ProcessCommandTest, CancelDeletesTheTemporaryFileAndTileFolder) {
  const fs::path input = box.root() / "scan.copc.laz";
  const std::string output = (box.root() / "scan_dedup.copc.laz").string();
  // Argument 2 is the output path, so the tool leaves a .tmp file and a .tiles folder beside it,
  // then sleeps to be still running when the cancel comes.
  box.plan({{"touch", Json::array({{{"arg", 2}, {"suffix", ".tmp"}}, {{"arg", 2}, {"suffix", ".tiles"}, {"dir", true}}})},
            {"sleep", 60}});
  Json payload = args("dedup", {{"groups", Json::parse(R"([{"targetClass":2,"ops":[]}])")}});
  // The files are really created here, so the input must lie in the sandbox and not in /data.
  payload["input"] = input.string();
  auto answer = std::async(std::launch::async, [&] { return testing::call("run_process", payload); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The tiles folder is planned after the .tmp file, so once its inner file exists both are there.
  // The deadline keeps a tool that never starts from looping forever.
  while (!fs::exists(output + ".tiles/inner") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(output + ".tmp"));
  EXPECT_EQ(testing::call("cancel_job", Json::object())->text, "null");
  // Checked before the run's own answer is taken: both must be gone when cancel_job returns.
  EXPECT_FALSE(fs::exists(output + ".tmp"));
  EXPECT_FALSE(fs::exists(output + ".tiles"));
  // 137 is 128 + 9, the exit code of a process ended by SIGKILL.
  EXPECT_EQ(answer.get()->text, "python exit 137: ");
  EXPECT_FALSE(fs::exists(cache / "zanith_process.json"));
}

TEST_F(ProcessCommandTest, TwoCallsRunAtTheSameTime) {
  const fs::path meet = box.root() / "meet";
  fs::create_directories(meet);
  // Each tool waits in the shared folder until 2 have arrived, so calls run one after the other
  // could not both answer with met 2.
  box.plan({{"rendezvous", {meet.string(), 2}}});
  auto first = std::async(std::launch::async, [&] { return testing::call("run_process", args("ground")); });
  auto second = std::async(std::launch::async, [&] { return testing::call("run_process", args("dedup")); });
  EXPECT_EQ(first.get()->text, R"({"met":2})");
  EXPECT_EQ(second.get()->text, R"({"met":2})");
}

}  // namespace
}  // namespace lumivex::commands
