// The cache folder, the cleanup of cache directories left by dead processes, removal
// that never follows links, and the running processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/folders.hpp"
#include "platform/remove_tree.hpp"
#include "platform/running.hpp"
#include "support/scratch.hpp"

namespace lumivex::platform {
namespace {

using lumivex::testing::read_file;
using lumivex::testing::write_file;

// Sets an environment variable for one test and puts the old value back.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvOverride() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CacheFolder, LiesUnderTheXdgCacheFolderElseHome) {
  {
    EnvOverride xdg("XDG_CACHE_HOME", "/var/cache/me");
    EXPECT_EQ(cache_dir(), "/var/cache/me/Lumivex/cache");
  }
  EnvOverride home("HOME", "/home/someone");
  for (const char* ignored : {"", "relative/path"}) {
    EnvOverride xdg("XDG_CACHE_HOME", ignored);
    EXPECT_EQ(cache_dir(), "/home/someone/.cache/Lumivex/cache");
  }
}

TEST(Executable, IsFoundThroughProc) {
  const auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "lumivex_core_tests");
}

class ResourcesFolder : public lumivex::testing::Scratch {};

TEST_F(ResourcesFolder, CountsOnlyAsAFolderBesideTheExecutable) {
  EXPECT_FALSE(resources_dir_beside(path("lumivex")));
  write_file(path("resources"), "a file, not a folder");
  EXPECT_FALSE(resources_dir_beside(path("lumivex")));
  std::filesystem::remove(path("resources"));
  std::filesystem::create_directories(path("real-resources/tools"));
  std::filesystem::create_directory_symlink(path("real-resources"), path("resources"));
  EXPECT_EQ(resources_dir_beside(path("lumivex")), path("resources"));
}

TEST(RunningSet, HoldsThisProcessAndIsUnknownWithoutAProcessTable) {
  const auto running = running_pids();
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->contains(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(running_pids("/no/such/proc"));
}

TEST(RunningProcess, IsThereUntilReapedAndAssumedWithoutAProcessTable) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(process_runs(own));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_runs(static_cast<std::uint32_t>(child)));
  EXPECT_TRUE(process_runs(own + 1, "/no/such/proc"));
}

// The start time tells a process from a later one given the same id; the command name in
// the line may hold spaces and parentheses.
TEST(RunningProcess, HasTheStartTimeOfItsStatLine) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  const auto started = process_start_time(own);
  ASSERT_TRUE(started);
  EXPECT_EQ(process_start_time(own), started);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    ::prctl(PR_SET_NAME, "a) b (c) 1 2");
    char wait;
    (void)::read(go[0], &wait, 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const auto child_pid = static_cast<std::uint32_t>(child);
  for (int i = 0; i < 1000 && read_file("/proc/" + std::to_string(child) + "/comm") != "a) b (c) 1 2\n"; ++i)
    ::usleep(1000);
  const auto child_started = process_start_time(child_pid);
  ASSERT_TRUE(child_started);
  EXPECT_GE(*child_started, *started);
  const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
  const std::string after_name = stat.substr(stat.rfind(')') + 2);
  std::istringstream fields(after_name);
  std::string field;
  for (int n = 3; n <= 22; ++n) fields >> field;
  EXPECT_EQ(std::to_string(*child_started), field);
  ::close(go[1]);
  ::waitpid(child, nullptr, 0);
  ::close(go[0]);
  EXPECT_FALSE(process_start_time(child_pid));
  EXPECT_FALSE(process_start_time(own, "/no/such/proc"));
}

struct PidCase {
  const char* text;
  std::optional<std::uint32_t> pid;
  friend void PrintTo(const PidCase& c, std::ostream* os) { *os << c.text; }
};

class PidNames : public ::testing::TestWithParam<PidCase> {};

TEST_P(PidNames, AreUnsignedThirtyTwoBitDecimals) {
  EXPECT_EQ(parse_pid(GetParam().text), GetParam().pid);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PidNames,
    ::testing::Values(PidCase{"42", 42}, PidCase{"+42", 42}, PidCase{"0042", 42},
                      PidCase{"4294967295", 4294967295u}, PidCase{"4294967296", std::nullopt},
                      PidCase{"abc", std::nullopt}, PidCase{"-5", std::nullopt},
                      PidCase{"+", std::nullopt}, PidCase{"12a", std::nullopt},
                      PidCase{" 1", std::nullopt}, PidCase{"", std::nullopt}));

class CacheCleanup : public lumivex::testing::Scratch {
 protected:
  void make_dirs(std::initializer_list<const char*> names) {
    for (const char* n : names) std::filesystem::create_directories(path(n) / "inner");
  }
  bool exists(const char* name) { return std::filesystem::exists(path(name)); }
};

TEST_F(CacheCleanup, RemovesDeadAndNonNumericFoldersOnly) {
  make_dirs({"abc", "-5", "+", "12a", "4294967296", "77", "+42", "0042", "500", "900"});
  write_file(path("31"), "a plain file");
  cleanup_stale_cache_dirs(dir_, 500, RunningSet{42, 77}, std::chrono::system_clock::now());
  for (const char* gone : {"abc", "-5", "+", "12a", "4294967296", "900"})
    EXPECT_FALSE(exists(gone)) << gone;
  for (const char* kept : {"77", "+42", "0042", "500", "31"}) EXPECT_TRUE(exists(kept)) << kept;
}

TEST_F(CacheCleanup, UnknownRunningSetKeepsEveryNumberedFolder) {
  make_dirs({"abc", "77", "900"});
  cleanup_stale_cache_dirs(dir_, 500, std::nullopt, std::chrono::system_clock::now());
  EXPECT_FALSE(exists("abc"));
  EXPECT_TRUE(exists("77"));
  EXPECT_TRUE(exists("900"));
  cleanup_stale_cache_dirs(path("no-cache-yet"), 500, std::nullopt, std::chrono::system_clock::now());
}

TEST_F(CacheCleanup, RemovalNeverFollowsALink) {
  // Outside the cache: a folder that a link inside a stale directory points to.
  std::filesystem::create_directories(path("precious"));
  write_file(path("precious/keep.txt"), "keep");
  std::filesystem::create_directories(path("cache/900/sub"));
  std::filesystem::create_directory_symlink(path("precious"), path("cache/900/link"));
  std::filesystem::create_directory_symlink(path("precious"), path("cache/900/sub/link2"));
  std::filesystem::create_symlink(path("precious/keep.txt"), path("cache/900/file-link"));
  std::filesystem::create_directory_symlink(path("precious"), path("cache/901"));
  cleanup_stale_cache_dirs(path("cache"), 500, RunningSet{}, std::chrono::system_clock::now());
  EXPECT_FALSE(exists("cache/900"));
  EXPECT_EQ(read_file(path("precious/keep.txt")), "keep");

  ASSERT_TRUE(remove_tree(path("cache/901")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path("cache/901"))));
  EXPECT_EQ(read_file(path("precious/keep.txt")), "keep");
  EXPECT_TRUE(remove_tree(path("never-there")));
}

// Sets the modification time of path itself (a link's own, not its target's).
void set_mtime(const std::filesystem::path& path, std::chrono::system_clock::time_point t) {
  const timespec at{std::chrono::system_clock::to_time_t(t), 0};
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The cache directories a command-line run leaves (its replies name files in them) go a day
// after their last change, once their run has ended. Process ids past any the kernel gives
// stand for ended runs.
struct FinishedRun {
  const char* id;
  std::string name;                        // the folder's name in the cache
  bool stale_folder = true;                // the folder's own time a day and more ago
  const char* recent = nullptr;            // an entry below it changed within the day
  bool in_running_set = false;
  bool removed = false;
  friend void PrintTo(const FinishedRun& r, std::ostream* os) { *os << r.id; }
};

class FinishedRuns : public ::testing::WithParamInterface<FinishedRun>, public lumivex::testing::Scratch {
 protected:
  static constexpr auto KEPT = std::chrono::hours(24);
  const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  // A run's folder as the commands leave it: a working COPC in a folder of its own and a job
  // file, all last changed a day and an hour before now.
  void make_run(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "copc-1");
    write_file(folder / "copc-1" / "data.copc.laz", "points");
    write_file(folder / "zanith_process.json", "{}");
    for (const char* entry : {"copc-1/data.copc.laz", "copc-1", "zanith_process.json"})
      set_mtime(folder / entry, now - KEPT - std::chrono::hours(1));
  }
};

TEST_P(FinishedRuns, GoADayAfterTheirLastChange) {
  const FinishedRun& run = GetParam();
  const auto own = static_cast<std::uint32_t>(::getpid());
  const std::filesystem::path cache = path("cache"), folder = cache / run.name;
  make_run(folder);
  if (run.recent) set_mtime(folder / run.recent, now - KEPT + std::chrono::hours(1));
  set_mtime(folder, now - KEPT + std::chrono::hours(run.stale_folder ? -1 : 1));
  RunningSet running{own};
  if (run.in_running_set) running.insert(*parse_pid(run.name));
  cleanup_finished_runs(cache, own, running, now, KEPT);
  EXPECT_NE(std::filesystem::exists(folder), run.removed);
  // Nothing is removed without the running processes.
  if (std::filesystem::exists(folder)) return;
  make_run(folder);
  set_mtime(folder, now - KEPT - std::chrono::hours(1));
  cleanup_finished_runs(cache, own, std::nullopt, now, KEPT);
  EXPECT_TRUE(std::filesystem::exists(folder));
}

INSTANTIATE_TEST_SUITE_P(
    Cache, FinishedRuns,
    ::testing::Values(FinishedRun{"ended_a_day_ago", "4000000001", true, nullptr, false, true},
                      FinishedRun{"folder_changed_within_the_day", "4000000001", false, nullptr, false, false},
                      FinishedRun{"file_deep_inside_changed_within_the_day", "4000000001", true,
                                  "copc-1/data.copc.laz", false, false},
                      FinishedRun{"running", "4000000001", true, nullptr, true, false},
                      FinishedRun{"running_though_started_after_the_set", std::to_string(::getppid()), true, nullptr,
                                  false, false},
                      FinishedRun{"this_process", std::to_string(::getpid()), true, nullptr, false, false},
                      FinishedRun{"leading_zero", "04000000001", true, nullptr, false, false},
                      FinishedRun{"plus_sign", "+4000000001", true, nullptr, false, false},
                      FinishedRun{"no_process_id", "copc-9", true, nullptr, false, false}));

// The sweep judges a link by its own time and removes it as a link: neither the folder nor the
// file it leads to counts or goes. A link in the cache named by a process id is not a run's.
TEST_F(CacheCleanup, FinishedRunsAreJudgedAndRemovedWithoutFollowingLinks) {
  const auto now = std::chrono::system_clock::now();
  const auto day_old = now - std::chrono::hours(25);
  std::filesystem::create_directories(path("precious"));
  write_file(path("precious/keep.txt"), "keep");
  std::filesystem::create_directories(path("cache/4000000001"));
  std::filesystem::create_symlink(path("precious/keep.txt"), path("cache/4000000001/file-link"));
  std::filesystem::create_directory_symlink(path("precious"), path("cache/4000000001/folder-link"));
  std::filesystem::create_directory_symlink(path("precious"), path("cache/4000000002"));
  for (const char* old : {"cache/4000000001/file-link", "cache/4000000001/folder-link", "cache/4000000001",
                          "cache/4000000002"})
    set_mtime(path(old), day_old);
  cleanup_finished_runs(path("cache"), 500, RunningSet{500}, now, std::chrono::hours(24));
  EXPECT_FALSE(exists("cache/4000000001"));
  EXPECT_TRUE(std::filesystem::is_symlink(path("cache/4000000002")));
  EXPECT_EQ(read_file(path("precious/keep.txt")), "keep");
}

}  // namespace
}  // namespace lumivex::platform
