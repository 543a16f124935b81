#include "runner/run_python.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>

#include "platform/file.hpp"
#include "runner/child_process.hpp"
#include "runner/memory_killer.hpp"
#include "runner/process_tree.hpp"
#include "platform/folders.hpp"
#include "runner/sandbox.hpp"
#include "runner/tool_environment.hpp"
#include "runner/tool_result.hpp"

namespace lumivex::runner {
namespace {
namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Whether a process is still alive; a zombie nobody reaped does not count.
bool alive(pid_t pid) {
  // read(2), not a stream: a stream throws when the process ends while it is read.
  auto stat = platform::open_file("/proc/" + std::to_string(pid) + "/stat", O_RDONLY);
  if (!stat) return false;
  std::string text(4096, '\0');
  auto got = platform::pread_some(stat->get(), text.data(), text.size(), 0);
  if (!got || *got == 0) return false;
  text.resize(*got);
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

template <class Predicate>
bool eventually(Predicate p, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

pid_t read_pid(const fs::path& file) { return std::stoi(testing::read_file(file)); }

class RunPythonTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  ToolEnvironment env = find_environment();
};

TEST_F(RunPythonTest, StartsTheScriptWithItsArgumentsAndTheToolVariables) {
  box.plan({{"stdout", "{\"ok\":true}\n"}});
  auto result = run_python("process.py", {"a b", "", "日本.laz", "--x"}, {});
  ASSERT_TRUE(result.ok()) << result.error();
  const Json record = box.record();
  const Json argv{(env.tools / "process.py").string(), "a b", "", "日本.laz", "--x"};
  EXPECT_EQ(record["argv"], argv);  // argv[0] is the script as Python reports it
  EXPECT_EQ(record["env"]["PDAL_DRIVER_PATH"], env.library.string());
  EXPECT_EQ(record["env"]["GDAL_DATA"], (env.data / "gdal").string());
  EXPECT_EQ(record["env"]["PROJ_DATA"], (env.data / "proj").string());
  EXPECT_EQ(record["env"]["PROJ_LIB"], (env.data / "proj").string());
  EXPECT_EQ(record["env"]["PATH"], env.bin.string() + ":" + std::getenv("PATH"));
  EXPECT_EQ(record["isolated"], 1);
}

// Python settings of the user's shell are another Python's: with them set, the tool still
// starts, isolated, and sees only the program's own; the user's other settings reach it.
TEST_F(RunPythonTest, TheUsersPythonSettingsStayWithTheProgram) {
  const fs::path other = box.root() / "other";
  fs::create_directories(other / "numpy");
  testing::write_file(other / "numpy/__init__.py", "raise ImportError('another Python')\n");
  const std::pair<const char*, std::string> settings[] = {
      {"PYTHONPATH", other.string()}, {"PYTHONHOME", (box.root() / "nonexistent").string()},
      {"PYTHONSTARTUP", (other / "numpy/__init__.py").string()}, {"PYTHONUSERBASE", other.string()},
      {"PYTHONINSPECT", "1"}, {"LV_PROC_TILES", "1"}, {"LC_ALL", "C.UTF-8"}};
  for (const auto& [name, value] : settings) ::setenv(name, value.c_str(), 1);
  box.plan({{"stdout", "{\"ok\":true}\n"}});
  auto result = run_python("process.py", {}, {});
  for (const auto& [name, value] : settings) ::unsetenv(name);
  ASSERT_TRUE(result.ok()) << result.error();
  const Json record = box.record();
  EXPECT_EQ(record["isolated"], 1);
  std::vector<std::string> python;
  for (const auto& [name, value] : record["env"].items())
    if (name.starts_with("PYTHON")) python.push_back(name + "=" + value.get<std::string>());
  EXPECT_EQ(python, (std::vector<std::string>{"PYTHONNOUSERSITE=1", "PYTHONSAFEPATH=1"}));
  EXPECT_EQ(record["env"]["LV_PROC_TILES"], "1");
  EXPECT_EQ(record["env"]["LC_ALL"], "C.UTF-8");
}

struct RowCase {
  const char* id;
  Json plan;
  std::string value;     // compact result, or
  std::string error;     // the whole message, or
  std::string error_end; // how the message ends
  friend void PrintTo(const RowCase& c, std::ostream* os) { *os << c.id; }
};

class FailureTableTest : public RunPythonTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(FailureTableTest, EndToEnd) {
  const RowCase& c = GetParam();
  box.plan(c.plan);
  const auto kills_before = memory_killer_kills();
  auto result = run_python("process.py", {}, {});
  if (!c.value.empty()) {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(json::compact_json(*result), c.value);
    return;
  }
  ASSERT_FALSE(result.ok()) << json::compact_json(*result);
  // A process of the machine that the out-of-memory killer killed meanwhile makes a kill memory.
  if (result.error() == MEMORY_ADVICE && c.error != MEMORY_ADVICE && memory_killer_killed_since(kills_before))
    GTEST_SKIP() << "the out-of-memory killer killed during the run";
  if (!c.error.empty()) EXPECT_EQ(result.error(), c.error);
  if (!c.error_end.empty()) EXPECT_TRUE(result.error().ends_with(c.error_end)) << result.error();
}

std::string big(char c, std::size_t n) { return std::string(n, c); }
const std::string ENDED = "ツールのプロセスが異常終了しました（シグナル ";

INSTANTIATE_TEST_SUITE_P(
    Rows, FailureTableTest,
    ::testing::Values(
        RowCase{"failure_object_is_the_reply",
                {{"stdout", "{\"ok\":false,\"error\":\"処理失敗: x\"}\n"}, {"exit", 1}},
                R"({"error":"処理失敗: x","ok":false})", "", ""},
        RowCase{"both_pipes_full_at_once",
                {{"stdout_lead", {big('o', 1023) + "\n", 3 << 10}}, {"stderr_lead", {big('e', 1024), 3 << 10}},
                 {"stdout", "{\"ok\":1}\n"}},
                R"({"ok":1})", "", ""},
        RowCase{"memory_error", {{"memory_error", true}}, "", std::string(MEMORY_ADVICE), ""},
        // Ended by a signal it sent itself: told by the signal, as memory only where the
        // output shows an allocation refused.
        RowCase{"killed", {{"signal", SIGKILL}}, "", ENDED + "SIGKILL）", ""},
        RowCase{"crash", {{"stderr", "Fatal Python error: Segmentation fault\n"}, {"signal", SIGSEGV}}, "",
                ENDED + "SIGSEGV）", ""},
        RowCase{"abort", {{"signal", SIGABRT}}, "", ENDED + "SIGABRT）", ""},
        RowCase{"abort_after_a_refused_allocation",
                {{"stderr", "memory allocation of 1048576 bytes failed\n"}, {"signal", SIGABRT}}, "",
                std::string(MEMORY_ADVICE), ""},
        RowCase{"exit_status_and_tail",
                {{"stderr_lead", {"失", 10000}}, {"exit", 3}}, "",
                "python exit 3: " + [] { std::string s; for (int i = 0; i < 600; ++i) s += "失"; return s; }(), ""},
        RowCase{"tail_after_megabytes_of_errors",
                {{"stderr_lead", {big('e', 1024), 5 << 10}}, {"stderr", "last words"}, {"exit", 1}}, "", "",
                "eeelast words"},
        RowCase{"no_result_line", {{"stdout", "working\n"}, {"exit", 0}}, "", "python exit 0: working\n", ""}),
    [](const auto& info) { return std::string(info.param.id); });

TEST_F(RunPythonTest, AMissingScriptIsReported) {
  EXPECT_EQ(run_python("nothing.py", {}, {}).error(),
            "スクリプトが見つかりません: " + (env.tools / "nothing.py").string());
}

// An environment whose interpreter cannot start at all is told in one sentence naming its
// folder, whether the interpreter is missing, cannot be run, or dies before the launcher
// runs (with a dump on its standard error).
struct BrokenCase {
  const char* id;
  void (*make)(const fs::path& root, const fs::path& real_python);
  bool folder_there;
  friend void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.id; }
};

class BrokenEnvironmentTest : public RunPythonTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenEnvironmentTest, OneSentenceNamingTheFolder) {
  const fs::path root = box.root() / "env";
  GetParam().make(root, fs::canonical(env.python));
  ToolEnvironment broken = env;
  broken.root = root;
  broken.python = root / "bin/python3";
  box.plan({{"stdout", "{\"ok\":true}\n"}});
  const std::string why = GetParam().folder_there ? "が壊れていて Python が起動しないため" : "が見つからないため";
  EXPECT_EQ(run_python_in(broken, "process.py", {}, {}).error(),
            "ツールを実行する Python 環境のフォルダー「" + root.string() + "」" + why + "、ツールを起動できません。");
}

INSTANTIATE_TEST_SUITE_P(
    Environments, BrokenEnvironmentTest,
    ::testing::Values(
        BrokenCase{"no_folder", [](const fs::path&, const fs::path&) {}, false},
        BrokenCase{"no_interpreter", [](const fs::path& root, const fs::path&) { fs::create_directories(root / "bin"); },
                   true},
        BrokenCase{"dangling_link",
                   [](const fs::path& root, const fs::path&) {
                     fs::create_directories(root / "bin");
                     fs::create_symlink(root / "bin/python3.0", root / "bin/python3");
                   },
                   true},
        BrokenCase{"not_a_program",
                   [](const fs::path& root, const fs::path&) {
                     fs::create_directories(root / "bin");
                     testing::write_file(root / "bin/python3", "not a program");
                   },
                   true},
        // A virtual environment whose base has lost its standard library but the landmark
        // Python looks for: the interpreter dies in its start-up with a path dump.
        BrokenCase{"standard_library_gone",
                   [](const fs::path& root, const fs::path& real_python) {
                     fs::create_directories(root / "bin");
                     fs::create_directories(root / "lib" / real_python.filename());
                     fs::create_symlink(real_python, root / "bin/python3");
                     testing::write_file(root / "pyvenv.cfg", "home = " + (root / "bin").string() + "\n");
                     testing::write_file(root / "lib" / real_python.filename() / "os.py", "");
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.id); });

TEST_F(RunPythonTest, OnlyTheTailOfEachStreamIsKept) {
  const std::string code =
      "import sys\nsys.stdout.write('o' * (5 << 20) + 'END')\nsys.stderr.write('e' * (5 << 20) + 'TAIL')\n";
  auto child = ChildProcess::spawn(env.python, {env.python.string(), "-c", code}, own_variables());
  ASSERT_TRUE(child.ok()) << child.error();
  auto output = child->read_until_exit();
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(output->out.size(), OUTPUT_TAIL_BYTES);
  EXPECT_EQ(output->err.size(), OUTPUT_TAIL_BYTES);
  EXPECT_TRUE(output->out.ends_with("oEND"));
  EXPECT_TRUE(output->err.ends_with("eTAIL"));
  EXPECT_EQ(exit_code(*child->reap()), 0);
}

TEST_F(RunPythonTest, TheToolGetsNoOtherDescriptorsOfTheProgram) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaked, 3);
  const std::string code = "import os\nprint(sorted(int(f) for f in os.listdir('/proc/self/fd')))\n";
  auto child = ChildProcess::spawn(env.python, {env.python.string(), "-c", code}, own_variables());
  ASSERT_TRUE(child.ok());
  auto output = child->read_until_exit();
  (void)child->reap();
  ::close(leaked);
  // 0-2, and the descriptor listdir itself opens.
  EXPECT_EQ(output->out.substr(0, 9), "[0, 1, 2,");
  EXPECT_EQ(Json::parse(output->out).size(), 4u) << output->out;
}

// A program started without some of its standard descriptors (as CI, services and
// `<&- >&-` start it) once gave its tools none either: its first open file became their
// input, and the output pipe's write end, already descriptor 1, reached the tool
// close-on-exec. The program here is a child of the test, which writes what its tool
// printed to a file.
TEST_F(RunPythonTest, TheToolGetsItsStreamsWhateverTheProgramWasStartedWith) {
  const std::string code =
      "import os, sys\nprint(os.readlink('/proc/self/fd/0'), repr(sys.stdin.read()))\nprint('err', file=sys.stderr)\n";
  const std::vector<std::vector<int>> closed_sets = {{}, {0}, {1}, {2}, {0, 1}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : closed_sets) {
    std::string name = "said";
    for (int fd : closed) name += "-" + std::to_string(fd);
    const fs::path said = box.root() / name;
    const pid_t program = ::fork();
    if (program == 0) {
      for (int fd : closed) ::close(fd);
      auto child = ChildProcess::spawn(env.python, {env.python.string(), "-c", code}, own_variables());
      if (!child.ok()) ::_exit(1);
      auto output = child->read_until_exit();
      (void)child->reap();
      std::ofstream(said) << (output.ok() ? output->out + "|" + output->err : output.error());
      ::_exit(0);
    }
    ASSERT_GT(program, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
    EXPECT_EQ(testing::read_file(said), "/dev/null ''\n|err\n") << name;
  }
}

// The program ignores SIGXFSZ, so that its own writes past a file-size limit fail rather
// than kill it; the tools start with the default action, as from a shell.
TEST_F(RunPythonTest, TheToolGetsTheDefaultActionOfASignalTheProgramIgnores) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  auto child = ChildProcess::spawn("/bin/cat", {"cat", "/proc/self/status"}, own_variables());
  ASSERT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);
  ASSERT_TRUE(child.ok()) << child.error();
  auto output = child->read_until_exit();
  ASSERT_TRUE(output.ok()) << output.error();
  (void)child->reap();
  const auto at = output->out.find("SigIgn:");
  ASSERT_NE(at, std::string::npos) << output->out;
  const unsigned long long ignored = std::stoull(output->out.substr(at + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << output->out.substr(at, 30);
}

TEST_F(RunPythonTest, ADescendantHoldingTheOutputDoesNotDelayTheResult) {
  const fs::path pidfile = box.root() / "grandchild.pid";
  box.plan({{"grandchild", pidfile.string()}, {"stdout", "{\"ok\":true}\n"}});
  const auto start = std::chrono::steady_clock::now();
  auto result = run_python("process.py", {}, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(result.ok()) << result.error();
  ::kill(read_pid(pidfile), SIGKILL);
}

TEST_F(RunPythonTest, CancelKillsTheTreeThenDeletesTheTemporaryOutputsWithoutFollowingLinks) {
  const fs::path out = box.root() / "out.copc.laz";
  const fs::path pidfile = box.root() / "grandchild.pid";
  const fs::path keep = box.root() / "keep";
  fs::create_directories(keep);
  testing::write_file(keep / "precious", "x");
  box.plan({{"grandchild", pidfile.string()},
            {"touch", Json::array({{{"arg", 1}, {"suffix", ".tmp"}}, {{"arg", 1}, {"suffix", ".tiles"}, {"dir", true}}})},
            {"sleep", 60}});
  auto run = std::async(std::launch::async, [&] {
    return run_python("process.py", {out.string()}, {out.string() + ".tmp", out.string() + ".tiles"});
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(pidfile) && fs::exists(out.string() + ".tiles/inner"); }));
  fs::create_directory_symlink(keep, out.string() + ".tiles/link");
  const pid_t grandchild = read_pid(pidfile);

  cancel_job();
  EXPECT_FALSE(alive(grandchild));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out.string() + ".tmp")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out.string() + ".tiles")));
  EXPECT_TRUE(fs::exists(keep / "precious"));
  auto result = run.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "python exit 137: ");  // killed by us: not the memory advice
}

// Descendants that start a session of their own or lose their parent once outlived a
// cancel; a process of the program that is not the tool's is never signalled.
TEST_F(RunPythonTest, CancelEndsDescendantsOutsideTheGroupAndNothingElse) {
  const fs::path pidfile = box.root() / "escapees";
  box.plan({{"escapees", pidfile.string()}, {"sleep", 60}});
  const pid_t bystander = ::fork();
  if (bystander == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto run = std::async(std::launch::async, [] { return run_python("process.py", {}, {}); });
  ASSERT_TRUE(eventually([&] { return fs::exists(pidfile); }));
  std::istringstream pids(testing::read_file(pidfile));
  pid_t own_session = 0, orphan = 0;
  pids >> own_session >> orphan;
  ASSERT_TRUE(alive(own_session) && alive(orphan));

  cancel_job();
  EXPECT_FALSE(alive(own_session));
  EXPECT_FALSE(alive(orphan));
  EXPECT_TRUE(alive(bystander));
  EXPECT_EQ(run.get().error(), "python exit 137: ");
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

// A tool that ends without its result line (a crash, the kernel's memory killer) cannot
// have removed its temporaries: they go as on a cancel, with whatever the tool left
// running. A tool that answered keeps what it wrote; its temporaries are its own.
struct ToolEndCase {
  const char* id;
  Json plan;
  bool temporaries_go;
  friend void PrintTo(const ToolEndCase& c, std::ostream* os) { *os << c.id; }
};

class ToolEndTest : public RunPythonTest, public ::testing::WithParamInterface<ToolEndCase> {};

TEST_P(ToolEndTest, TheTemporariesGoUnlessTheToolAnswered) {
  const fs::path out = box.root() / "out.las";
  const fs::path pidfile = box.root() / "grandchild.pid";
  Json plan = GetParam().plan;
  plan["touch"] = Json::array({{{"arg", 1}, {"suffix", ".tmp"}}, {{"arg", 1}, {"suffix", ".tiles"}, {"dir", true}}});
  plan["grandchild"] = pidfile.string();
  box.plan(plan);
  (void)run_python("apply_edits.py", {out.string()}, {out.string() + ".tmp", out.string() + ".tiles"});
  const bool gone = GetParam().temporaries_go;
  EXPECT_EQ(fs::exists(out.string() + ".tmp"), !gone);
  EXPECT_EQ(fs::exists(out.string() + ".tiles"), !gone);
  EXPECT_EQ(alive(read_pid(pidfile)), !gone);
  ::kill(read_pid(pidfile), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ToolEndTest,
    ::testing::Values(
        ToolEndCase{"killed_by_a_signal_the_program_did_not_send", {{"signal", 9}}, true},
        ToolEndCase{"crash", {{"signal", 11}}, true},
        ToolEndCase{"traceback", {{"stderr", "Traceback (most recent call last):\n"}, {"exit", 1}}, true},
        ToolEndCase{"answered_failure", {{"stdout", "{\"ok\":false,\"error\":\"x\"}\n"}, {"exit", 1}}, false},
        ToolEndCase{"answered", {{"stdout", "{\"ok\":true}\n"}}, false}),
    [](const auto& info) { return std::string(info.param.id); });

// A second export to the same output finds the first one's temporary under its lock; when
// the second ends without a result line, the temporary stays with the export writing it.
TEST_F(RunPythonTest, ATemporaryAnotherRunningWriterHoldsStays) {
  const fs::path tmp = box.root() / "o.las.tmp";
  testing::write_file(tmp, "being written");
  auto writer = platform::open_regular(tmp, O_RDWR);
  ASSERT_TRUE(writer);
  ASSERT_EQ(::flock(writer->get(), LOCK_EX), 0);
  box.plan({{"signal", 9}});
  (void)run_python("apply_edits.py", {}, {tmp.string()});
  EXPECT_EQ(testing::read_file(tmp), "being written");

  ASSERT_TRUE(writer->close());  // the writer died: its leftover goes
  (void)run_python("apply_edits.py", {}, {tmp.string()});
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

// A program killed while its tool hangs once left the tool and what it started running for
// ever. The program here is a child of the test that runs the tool from a thread of its own,
// as the command pool does; nothing of the tool outlives it.
TEST_F(RunPythonTest, AHungToolEndsWithTheProgramThatStartedIt) {
  const fs::path pidfile = box.root() / "grandchild.pid";
  box.plan({{"grandchild", pidfile.string()}, {"sleep", 600}});
  const pid_t program = ::fork();
  if (program == 0) {
    std::thread([] { (void)run_python("process.py", {}, {}); }).join();
    ::_exit(0);
  }
  ASSERT_GT(program, 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(pidfile); }));
  // The launcher, the grandchild it started and the launcher's watch: the program's descendants.
  std::set<pid_t> tool;
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcessEntry& p : list_processes())
      if ((p.parent == program || tool.contains(p.parent)) && tool.insert(p.pid).second) grew = true;
  }
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  EXPECT_EQ(tool.size(), 3u);
  // A generous bound, as a guard against a hang: they end at once.
  EXPECT_TRUE(eventually([&] { return std::none_of(tool.begin(), tool.end(), alive); }, 30s));
  for (pid_t pid : tool) ::kill(pid, SIGKILL);
}

TEST_F(RunPythonTest, CancelWithoutAJobDoesNothing) {
  cancel_job();
  box.plan({{"stdout", "{\"ok\":true}\n"}});
  EXPECT_TRUE(run_python("process.py", {}, {}).ok());
}

TEST_F(RunPythonTest, TheEndOfAnOlderJobLeavesTheNewerOneCancellable) {
  // The first ends once the second has started, whatever the load: it waits until a second
  // file is in its folder, the pid file the second writes there.
  const fs::path met = box.root() / "met";
  fs::create_directory(met);
  box.plan({{"rendezvous", nlohmann::json::array({met.string(), 2})}, {"stdout", "{\"first\":true}\n"}});
  auto first = std::async(std::launch::async, [] { return run_python("process.py", {}, {}); });
  // Its plan is read once it has recorded its start; only then is the next one set.
  ASSERT_TRUE(eventually([&] { return fs::exists(box.record_path()); }, 60s));
  const fs::path pidfile = met / "second.pid";
  box.plan({{"grandchild", pidfile.string()}, {"sleep", 60}});
  auto second = std::async(std::launch::async, [] { return run_python("process.py", {}, {}); });
  ASSERT_TRUE(eventually([&] { return fs::exists(pidfile); }, 60s));
  ASSERT_TRUE(first.get().ok());  // ends while the second runs

  cancel_job();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get().error(), "python exit 137: ");
  EXPECT_FALSE(alive(read_pid(pidfile)));
}

}  // namespace
}  // namespace lumivex::runner
