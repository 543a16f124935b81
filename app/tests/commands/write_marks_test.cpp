// The marks of imports and saves under way, and the sweep that clears what a killed one
// left beside a project it never wrote.
#include "commands/write_marks.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/locks.hpp"
#include "lock/project_lock.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "platform/owner_record.hpp"
#include "platform/running.hpp"
#include "runner/sandbox.hpp"

namespace lumivex::commands {
namespace {
namespace fs = std::filesystem;

class WriteMarks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    project = platform::resolved_path(folder / "site.pcproj");
  }

  void sweep(const platform::RunningSet& running) {
    sweep_killed_writes(platform::cache_dir(), running, lock::process_lock_registry());
  }

  // What a writer killed before its project existed left beside it.
  void leave_killed_writes(const lock::Holder& writer) {
    testing::write_lock(project, writer);
    testing::write_file(project.string() + ".tmp", "half a bundle");
  }
  bool left(const std::string& suffix) const { return fs::exists(fs::symlink_status(project.string() + suffix)); }

  testing::Sandbox box;
  const fs::path folder = box.root() / "work";
  fs::path project;
  const lock::Holder dead = testing::ended_instance();
  const platform::RunningSet running = *platform::running_pids();
};

TEST_F(WriteMarks, AWriteMarksItsProjectWhileItRuns) {
  {
    const WriteMark mark(project);
    std::vector<fs::path> marks;
    for (const auto& entry : fs::directory_iterator(testing::write_marks_folder())) marks.push_back(entry.path());
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_TRUE(marks[0].filename().string().starts_with(std::to_string(::getpid()) + "-"));
    EXPECT_EQ(testing::read_file(marks[0]), platform::record_text(platform::this_process_record()) + project.string() + '\0');
    // Its own writer runs: nothing of it is touched.
    sweep(running);
    EXPECT_TRUE(fs::exists(marks[0]));
  }
  EXPECT_TRUE(fs::is_empty(testing::write_marks_folder()));
}

// A mark that names no whole absolute path (its writer was stopped between creating it and
// writing it, or the computer before its data reached the disk) once made the sweep clear
// "" (the working folder's ".tmp" and ".lock") or the beginning of the project's path.
TEST_F(WriteMarks, AMarkCutShortIsDiscardedUnread) {
  const std::string cut_from = testing::mark_text(1, (folder / "data-2.pcproj").string());
  struct Case { const char* id; std::string text; };
  const Case cases[] = {
      {"empty", ""},
      {"start_time_alone", "1\n"},
      {"cut_in_the_path", cut_from.substr(0, cut_from.find("-2"))},
      {"without_its_end", cut_from.substr(0, cut_from.size() - 1)},
      {"of_an_earlier_version", (folder / "data").string()},
      {"relative_path", testing::mark_text(1, "data")},
  };
  const fs::path before = fs::current_path();
  ASSERT_EQ(::chdir(folder.c_str()), 0);
  for (const Case& c : cases) {
    for (const char* name : {".tmp", ".lock", "data.tmp", "data.lock"}) {
      const fs::path left_over = folder / name;
      if (std::string_view(name).ends_with(".lock"))
        testing::write_lock(left_over.string().substr(0, left_over.string().size() - 5), dead);
      else
        testing::write_file(left_over, "someone's");
    }
    const fs::path mark = testing::plant_mark(dead.pid, c.text);
    sweep(running);
    EXPECT_FALSE(fs::exists(mark)) << c.id;
    for (const char* name : {".tmp", ".lock", "data.tmp", "data.lock"})
      EXPECT_TRUE(fs::exists(folder / name)) << c.id << ": " << name;
  }
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

// The sweep of another instance may have taken its running set before a writer started: a
// mark whose writer runs is left alone, so that the lock of its project is never taken
// between its mark and its lock take. A process that has the writer's id but started at
// another time is not the writer.
TEST_F(WriteMarks, TheProjectOfAWriterThatRunsIsLeftAlone) {
  const auto writer = static_cast<std::uint32_t>(::getppid());
  const auto started = platform::process_start_time(writer);
  ASSERT_TRUE(started);
  platform::RunningSet without_the_writer = running;
  without_the_writer.erase(writer);
  // What any lock take of the project removes: a sibling of a killed writer.
  const std::string sibling = lock::lock_file_path(project).string() + "." + std::to_string(dead.pid) + "-1.tmp";
  struct Case { const char* id; std::optional<std::uint64_t> start; bool cleared; };
  const Case cases[] = {{"writer_running", started, false},
                        {"writer_of_an_unknown_start", std::nullopt, false},
                        {"writers_id_given_to_another", *started + 1, true}};
  for (const Case& c : cases) {
    testing::write_file(sibling, lock::render_holder(dead));
    const fs::path mark = testing::plant_mark(writer, testing::mark_text(c.start, project.string()));
    sweep(without_the_writer);
    EXPECT_EQ(fs::exists(mark), !c.cleared) << c.id;
    EXPECT_EQ(fs::exists(sibling), !c.cleared) << c.id;
    EXPECT_FALSE(left(".lock")) << c.id;
    fs::remove(mark);
  }
}

// Where the folders are shared, a writer of another machine or PID namespace is not judged by
// this machine's processes: its mark stays, and so do its project's lock and temporary. An
// ended writer of this machine is cleared, as an earlier version's mark (start time alone) is,
// and so is one of an earlier boot of it, but not a twin's (this machine's identity, another
// boot, marked after this boot began).
TEST_F(WriteMarks, AWriterElsewhereIsLeftToItsOwnMachine) {
  struct Case { const char* id; void (*change)(platform::OwnerRecord&); bool cleared; bool before_boot = false; };
  const Case cases[] = {
      {"ended_here", [](platform::OwnerRecord&) {}, true},
      {"another_machine", [](platform::OwnerRecord& r) { r.machine = "feed"; r.host = "elsewhere"; r.boot = "theirs"; },
       false},
      {"another_pid_namespace", [](platform::OwnerRecord& r) { r.pid_ns = "pid:[1]"; }, false},
      {"earlier_boot", [](platform::OwnerRecord& r) { r.boot = "earlier"; }, true, true},
      {"twin_of_this_machine", [](platform::OwnerRecord& r) { r.boot = "twin"; }, false},
  };
  for (const Case& c : cases) {
    leave_killed_writes(dead);
    platform::OwnerRecord writer = platform::this_process_record();
    writer.pid = dead.pid;
    writer.start = 1;
    c.change(writer);
    const fs::path mark = testing::plant_mark(dead.pid, platform::record_text(writer) + project.string() + '\0');
    if (c.before_boot) {
      const timespec before[2] = {{*platform::boot_time() - 3600, 0}, {*platform::boot_time() - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, mark.c_str(), before, 0), 0);
    }
    sweep(running);
    EXPECT_EQ(left(".lock"), !c.cleared) << c.id;
    EXPECT_EQ(left(".tmp"), !c.cleared) << c.id;
    EXPECT_EQ(fs::exists(mark), !c.cleared) << c.id;
    fs::remove(mark);
    fs::remove(lock::lock_file_path(project));
    fs::remove(project.string() + ".tmp");
  }
}

// A sibling without a record that a killed save-as left may be another computer's writer's
// at work: it goes once it is as old as a stale lock, and the mark stays until then, as
// nothing else looks beside a project that does not exist.
TEST_F(WriteMarks, ASiblingWithoutARecordGoesByItsAgeBesideAMissingProject) {
  leave_killed_writes(dead);
  const std::string sibling = lock::lock_file_path(project).string() + "." + std::to_string(dead.pid) + "-0.tmp";
  testing::write_file(sibling, "");
  const fs::path mark = testing::plant_mark(dead.pid, testing::mark_text(1, project.string()));
  sweep(running);
  EXPECT_FALSE(left(".lock"));
  EXPECT_FALSE(left(".tmp"));
  EXPECT_TRUE(fs::exists(sibling));
  EXPECT_TRUE(fs::exists(mark));
  const timespec old[2] = {{::time(nullptr) - 700, 0}, {::time(nullptr) - 700, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sibling.c_str(), old, 0), 0);
  sweep(running);
  EXPECT_FALSE(fs::exists(sibling));
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_FALSE(left(".lock"));
}

// The cache folder's disk may be full (the cache filled it): a save-as then marks its project
// in the runtime folder, and what it left when it was killed goes at the next sweep. Its
// writer is a child process that marks, takes the lock, writes the temporary and ends without
// ending its mark, as a kill leaves them.
TEST_F(WriteMarks, AWriteMarkedInTheRuntimeFolderIsClearedWhenItsWriterWasKilled) {
  fs::create_directories(testing::write_marks_folder().parent_path());
  testing::write_file(testing::write_marks_folder(), "no room for a folder");
  const pid_t writer = ::fork();
  if (writer == 0) {
    new WriteMark(project);  // never ended, as by a kill
    auto* registry = new lock::LockRegistry(lock::this_process());
    auto taken = lock::acquire_lock(*registry, project, false, platform::running_pids());
    testing::write_file(project.string() + ".tmp", "half a bundle");
    ::_exit(taken.acquired && fs::exists(lock::lock_file_path(project)) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const fs::path runtime_marks = box.root() / "run" / "Lumivex" / "writes";
  ASSERT_EQ(std::distance(fs::directory_iterator(runtime_marks), fs::directory_iterator()), 1);
  ASSERT_TRUE(left(".lock"));
  ASSERT_TRUE(left(".tmp"));
  sweep(*platform::running_pids());
  EXPECT_FALSE(left(".lock"));
  EXPECT_FALSE(left(".tmp"));
  EXPECT_TRUE(fs::is_empty(runtime_marks));
}

// A runtime folder that others may enter, or that is no folder of this user's, takes no mark.
TEST_F(WriteMarks, OnlyAPrivateRuntimeFolderTakesMarks) {
  testing::write_file(testing::write_marks_folder(), "no room for a folder");
  const fs::path shared = box.root() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_directory_symlink(box.root() / "run", box.root() / "run-link");
  for (const fs::path& runtime : {shared, box.root() / "run-link", fs::path("run")}) {
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
    const WriteMark mark(project);
    EXPECT_FALSE(fs::exists(shared / "Lumivex")) << runtime;
    EXPECT_FALSE(fs::exists(box.root() / "run" / "Lumivex")) << runtime;
  }
}

// A mark names a folder only when it is damaged, as no save writes a bundle there: nothing
// beside or inside that folder is touched, though it looks as the mark's writer would leave
// it (its lock, its temporary, a lock-file sibling without a record, all an hour old).
TEST_F(WriteMarks, AMarkNamingAFolderClearsNothingBesideOrInsideIt) {
  const fs::path named = folder / "named";
  fs::create_directories(named);
  const lock::Holder killed{1, dead.host, dead.user, dead.pid, dead.opened_at, dead.heartbeat_at, dead.app_version,
                            platform::process_start_time(static_cast<std::uint32_t>(::getpid()))};
  struct Case { const char* id; fs::path mark; fs::path folder; };
  const Case cases[] = {{"folder", named, named},
                        {"folder_with_a_final_slash", named.string() + "/", named},
                        {"folder_and_a_dot", named / ".", named},
                        {"parent_folder", named / "..", folder}};
  for (const Case& c : cases) {
    std::vector<fs::path> planted;
    for (const std::string& at : {c.folder.string(), (c.folder / "").string()}) {
      const std::string sibling = at + ".lock." + std::to_string(dead.pid) + "-0.tmp";
      testing::write_lock(at, killed);
      testing::write_file(at + ".tmp", "someone's");
      testing::write_file(sibling, "");
      for (const std::string& left_over : {at + ".lock", at + ".tmp", sibling}) {
        planted.push_back(left_over);
        const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, planted.back().c_str(), old, 0), 0);
      }
    }
    const fs::path mark = testing::plant_mark(killed.pid, testing::mark_text(killed.process_start, c.mark.string()));
    sweep(running);
    EXPECT_FALSE(fs::exists(mark)) << c.id;
    for (const fs::path& p : planted) EXPECT_TRUE(fs::exists(p)) << c.id << ": " << p;
  }
}

}  // namespace
}  // namespace lumivex::commands
