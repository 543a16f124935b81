// A process's own cache directory: its record, what a reader elsewhere can tell of its
// owner, the claim and its lock, and the clean-ups that judge other processes' directories.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "platform/owner_record.hpp"
#include "platform/process_folder.hpp"
#include "platform/remove_tree.hpp"
#include "support/scratch.hpp"

namespace lumivex::platform {
namespace {

namespace fs = std::filesystem;
using lumivex::testing::read_file;
using lumivex::testing::write_file;

// A process id the kernel never gives (above its largest, 2^22).
constexpr std::uint32_t NEVER_RUNS = 4000000001u;

OwnerRecord sample() {
  return OwnerRecord{"0123456789abcdef0123456789abcdef", "ws-7", "b1d2-boot", "pid:[4026531836]", 4242, 98765, true};
}

TEST(OwnerRecordText, ReadsBackWhatIsWrittenAndNothingCutShort) {
  const OwnerRecord full = sample();
  EXPECT_EQ(parse_record(record_text(full)), full);
  OwnerRecord sparse{"", "ws-7", "", "", 1, std::nullopt, false};
  EXPECT_EQ(parse_record(record_text(sparse)), sparse);
  OwnerRecord broken = full;
  broken.host = "two\nlines";
  EXPECT_EQ(parse_record(record_text(broken))->host, "");

  const std::string text = record_text(full);
  for (std::size_t cut = 0; cut < text.size(); ++cut) EXPECT_FALSE(parse_record(text.substr(0, cut))) << cut;
  for (const auto& [from, to] : {std::pair{"pid 4242", "pid -1"}, std::pair{"pid 4242", "pid 4294967296"},
                                 std::pair{"start 98765", "start x"}, std::pair{"process 1", "process 2"},
                                 std::pair{"lock 1", "lock yes"},
                                 std::pair{"host ws-7\n", ""}, std::pair{"\nend\n", "\nend\nmore\n"}}) {
    std::string changed = text;
    changed.replace(changed.find(from), std::string_view(from).size(), to);
    EXPECT_FALSE(parse_record(changed)) << to;
  }
}

// A process table of one process, `pid`, started at `start`.
void fake_proc(const fs::path& proc, std::uint32_t pid, std::uint64_t start) {
  fs::create_directories(proc / std::to_string(pid));
  write_file(proc / "self", "");
  std::string stat = std::to_string(pid) + " (lumivex-cmd) S";
  for (int field = 4; field < 22; ++field) stat += " 0";
  write_file(proc / std::to_string(pid) / "stat", stat + " " + std::to_string(start) + " 0 0\n");
}

struct Judged {
  const char* name;
  OwnerRecord (*recorded)(OwnerRecord);  // the record, made from the reader's own
  OwnerState state;
  bool lock_taken = false;  // the reader has just taken the lock of the record's file
  friend void PrintTo(const Judged& j, std::ostream* os) { *os << j.name; }
};

class OwnerJudged : public ::testing::WithParamInterface<Judged>, public lumivex::testing::Scratch {};

// The reader's process table holds process 4242 started at 98765.
TEST_P(OwnerJudged, OnlyWhereItsIdCanBeRead) {
  fake_proc(path("proc"), 4242, 98765);
  const OwnerRecord self = sample();
  EXPECT_EQ(owner_state(GetParam().recorded(self), self, GetParam().lock_taken, path("proc")), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, OwnerJudged,
    ::testing::Values(
        Judged{"running", [](OwnerRecord r) { return r; }, OwnerState::running},
        Judged{"id_not_running", [](OwnerRecord r) { r.pid = 4243; return r; }, OwnerState::ended},
        Judged{"id_given_to_a_later_process", [](OwnerRecord r) { r.start = 500; return r; }, OwnerState::ended},
        Judged{"another_pid_namespace", [](OwnerRecord r) { r.pid_ns = "pid:[4026532999]"; r.pid = 4243; return r; },
               OwnerState::unknown},
        Judged{"no_pid_namespace_recorded", [](OwnerRecord r) { r.pid_ns = ""; r.pid = 4243; return r; },
               OwnerState::unknown},
        Judged{"no_start_recorded", [](OwnerRecord r) { r.start.reset(); r.pid = 4243; return r; },
               OwnerState::unknown},
        Judged{"another_machine", [](OwnerRecord r) { r.machine = "feed"; r.host = "ws-8"; r.boot = "other"; r.pid = 4243; return r; },
               OwnerState::unknown},
        Judged{"another_machine_of_the_same_name", [](OwnerRecord r) { r.machine = "feed"; r.boot = "other"; r.pid = 4243; return r; },
               OwnerState::unknown},
        Judged{"a_copy_of_this_machine_named_otherwise", [](OwnerRecord r) { r.host = "ws-8"; r.boot = "other"; return r; },
               OwnerState::unknown},
        Judged{"this_machine_before_its_restart", [](OwnerRecord r) { r.boot = "earlier"; return r; },
               OwnerState::ended},
        Judged{"no_machine_id", [](OwnerRecord r) { r.machine = ""; r.boot = "earlier"; return r; },
               OwnerState::unknown},
        // A lock given back on this boot ends its holder, in any PID namespace.
        Judged{"lock_given_back", [](OwnerRecord r) { return r; }, OwnerState::ended, true},
        Judged{"lock_given_back_in_another_pid_namespace", [](OwnerRecord r) { r.pid_ns = "pid:[4026532999]"; return r; },
               OwnerState::ended, true},
        Judged{"lock_never_held", [](OwnerRecord r) { r.pid_ns = "pid:[4026532999]"; r.holds_lock = false; return r; },
               OwnerState::unknown, true},
        Judged{"lock_given_back_on_another_machine",
               [](OwnerRecord r) { r.machine = "feed"; r.host = "ws-8"; r.boot = "other"; return r; },
               OwnerState::unknown, true}));

// This process as the claim records it: its id counts in the process table it reads.
TEST(OwnerRecordOfThisProcess, NamesItsBootNamespaceAndStart) {
  const OwnerRecord self = this_process_record();
  EXPECT_EQ(self.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(self.boot.empty());
  EXPECT_TRUE(self.pid_ns.starts_with("pid:[")) << self.pid_ns;
  EXPECT_TRUE(self.start);
  EXPECT_EQ(owner_state(self, this_process_record(), false), OwnerState::running);
  EXPECT_FALSE(self.holds_lock);
}

TEST(ProcessFolderNames, AreTheIdAndSixteenHexDigits) {
  for (const char* name : {"1-0123456789abcdef", "4242-ffffffffffffffff"}) EXPECT_TRUE(is_process_folder_name(name)) << name;
  for (const char* name : {"4242", "4242-0123456789abcde", "4242-0123456789ABCDEF", "+1-0123456789abcdef",
                           "01-0123456789abcdef", "-0123456789abcdef", "x-0123456789abcdef", "4242-0123456789abcdef0",
                           "4294967296-0123456789abcdef", "reembed-0"})
    EXPECT_FALSE(is_process_folder_name(name)) << name;
}

class ProcessFolder : public lumivex::testing::Scratch {
 protected:
  void TearDown() override {
    remove_claimed_folder();
    Scratch::TearDown();
  }
};

// The folder is made once per cache folder, under a fresh name, with this process's record,
// locked against every other open of it for the process's life.
TEST_F(ProcessFolder, IsClaimedAtItsFirstUseAndRemovedAtExit) {
  const fs::path folder = claimed_folder(path("cache"));
  EXPECT_EQ(folder.parent_path(), path("cache"));
  EXPECT_TRUE(is_process_folder_name(folder.filename().string())) << folder;
  EXPECT_TRUE(folder.filename().string().starts_with(std::to_string(::getpid()) + "-"));
  EXPECT_EQ(claimed_folder(path("cache")), folder);
  EXPECT_TRUE(is_claimed_folder(folder));
  const auto record = parse_record(read_file(folder / OWNER_FILE));
  ASSERT_TRUE(record);
  OwnerRecord self = this_process_record();
  self.holds_lock = true;
  EXPECT_EQ(*record, self);
  EXPECT_EQ(look_into(folder).owner, FolderLook::Owner::holds_lock);

  const fs::path elsewhere = claimed_folder(path("other-cache"));
  EXPECT_EQ(elsewhere.parent_path(), path("other-cache"));
  EXPECT_TRUE(fs::exists(elsewhere / OWNER_FILE));
  remove_claimed_folder();
  EXPECT_FALSE(fs::exists(elsewhere));
}

// A cache folder that cannot be made still gives the path a failure will name.
TEST_F(ProcessFolder, IsNamedWhereItCannotBeMade) {
  write_file(path("blocked"), "a file where the cache folder would be");
  const fs::path folder = claimed_folder(path("blocked/cache"));
  EXPECT_EQ(folder.parent_path(), path("blocked/cache"));
  EXPECT_FALSE(fs::exists(folder));
}

// Cache directories of other processes as both clean-ups meet them: the window's as it
// starts, and a command-line run's, which leaves what an ended run's replies may name for a
// day. Each holds a file a reply could name and a rebuild folder.
struct Folder {
  const char* name;
  // The record written into it, made from this process's own; none for no record.
  std::optional<OwnerRecord> (*recorded)(OwnerRecord);
  bool locked = false;    // another open of its record holds the lock
  bool day_old = true;    // nothing in it changed for more than a day
  bool gone_at_start = false;
  bool gone_in_a_run = false;
  bool rebuild_gone_in_a_run = false;
  friend void PrintTo(const Folder& f, std::ostream* os) { *os << f.name; }
};

std::optional<OwnerRecord> ended(OwnerRecord r) {
  r.pid = NEVER_RUNS;
  return r;
}

class OtherFolders : public ::testing::WithParamInterface<Folder>, public lumivex::testing::Scratch {
 protected:
  void set_day_old(const fs::path& p) {
    const timespec at{std::chrono::system_clock::to_time_t(now - std::chrono::hours(25)), 0};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  // The folder as its owner left it; the open that holds its lock, when it is held.
  UniqueFd make(const fs::path& folder, const Folder& f) {
    fs::create_directories(folder / "reembed-3");
    write_file(folder / "reembed-3" / "data.copc.laz", "copy of a member");
    write_file(folder / "overlay.ovl", "a reply named this");
    UniqueFd lock;
    if (const auto record = f.recorded(this_process_record())) {
      write_file(folder / OWNER_FILE, record_text(*record));
      if (f.locked) {
        lock = std::move(*open_file(folder / OWNER_FILE, O_RDWR));
        EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
      }
    }
    if (f.day_old)
      for (const char* p : {"reembed-3/data.copc.laz", "reembed-3", "overlay.ovl", ".owner", ""})
        if (fs::exists(folder / p)) set_day_old(folder / p);
    return lock;
  }
  const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

TEST_P(OtherFolders, GoOnlyOnceTheirOwnerHasProvablyEnded) {
  const Folder& f = GetParam();
  const fs::path cache = path("cache"), folder = cache / (std::to_string(NEVER_RUNS) + "-00000000000000aa");
  {
    const UniqueFd held = make(folder, f);
    cleanup_finished_runs(cache, 1, RunningSet{1}, now, FINISHED_RUN_KEPT);
    EXPECT_NE(fs::exists(folder), f.gone_in_a_run) << "a command-line run";
    if (!f.gone_in_a_run) {
      EXPECT_NE(fs::exists(folder / "reembed-3"), f.rebuild_gone_in_a_run) << "a command-line run";
      EXPECT_TRUE(fs::exists(folder / "overlay.ovl") || f.gone_in_a_run);
    }
  }
  (void)remove_tree(folder);
  const UniqueFd held = make(folder, f);
  cleanup_stale_cache_dirs(cache, 1, RunningSet{1}, now);
  EXPECT_NE(fs::exists(folder), f.gone_at_start) << "the window's start";
}

INSTANTIATE_TEST_SUITE_P(
    Cache, OtherFolders,
    ::testing::Values(
        Folder{"ended_on_this_machine", ended, false, true, true, true, true},
        Folder{"ended_within_the_day", ended, false, false, true, false, true},
        Folder{"ended_but_its_lock_held", [](OwnerRecord r) { r.holds_lock = true; return ended(r); }, true, true,
               false, false, false},
        Folder{"running", [](OwnerRecord r) { return std::optional(r); }, false, true, false, false, false},
        Folder{"another_pid_namespace",
               [](OwnerRecord r) { r.pid_ns = "pid:[1]"; return ended(r); }, false, true, false, false, false},
        Folder{"another_pid_namespace_its_lock_given_back",
               [](OwnerRecord r) { r.pid_ns = "pid:[1]"; r.holds_lock = true; return std::optional(r); }, false, true,
               true, true, true},
        Folder{"another_machine",
               [](OwnerRecord r) { r.machine = "feed"; r.host = "elsewhere"; r.boot = "theirs"; return ended(r); },
               false, true, false, false, false},
        Folder{"this_machine_before_its_restart", [](OwnerRecord r) { r.boot = "earlier"; return std::optional(r); },
               false, false, true, false, true},
        Folder{"claim_cut_short", [](OwnerRecord) { return std::optional<OwnerRecord>(); }, false, true, true, true, false},
        Folder{"claim_being_made", [](OwnerRecord) { return std::optional<OwnerRecord>(); }, false, false, false, false,
               false}));

// A run that wrote nothing (a refused command) leaves its record alone, which no reply names:
// it goes at the next run, without the day's wait.
TEST_F(ProcessFolder, AnEndedRunsFolderHoldingItsRecordAloneGoesAtOnce) {
  const fs::path empty = path("cache/4000000001-00000000000000dd"), used = path("cache/4000000001-00000000000000ee");
  for (const fs::path& folder : {empty, used}) {
    fs::create_directories(folder);
    write_file(folder / OWNER_FILE, record_text(ended(this_process_record()).value()));
  }
  write_file(used / "segment.seg", "a reply named this");
  cleanup_finished_runs(path("cache"), 1, RunningSet{1}, std::chrono::system_clock::now(), FINISHED_RUN_KEPT);
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(used / "segment.seg"));
}

// Nothing of this process's own folder goes, a link named as a folder leads nowhere, and a
// folder whose record is a link is never judged by what the link leads to.
TEST_F(ProcessFolder, OwnFolderAndLinksAreNeverJudged) {
  const fs::path own = claimed_folder(path("cache"));
  fs::create_directories(own / "reembed-0");
  fs::create_directories(path("precious/reembed-1"));
  write_file(path("precious") / OWNER_FILE, record_text(ended(this_process_record()).value()));
  fs::create_directory_symlink(path("precious"), path("cache/4000000001-00000000000000bb"));
  fs::create_directories(path("cache/4000000001-00000000000000cc/reembed-2"));
  fs::create_symlink(path("precious") / OWNER_FILE, path("cache/4000000001-00000000000000cc") / OWNER_FILE);
  const auto now = std::chrono::system_clock::now();
  cleanup_finished_runs(path("cache"), 1, RunningSet{1}, now + std::chrono::hours(48), FINISHED_RUN_KEPT);
  EXPECT_TRUE(fs::exists(own / "reembed-0"));
  EXPECT_TRUE(fs::exists(path("precious/reembed-1")));
  EXPECT_TRUE(fs::exists(path("cache/4000000001-00000000000000cc/reembed-2")));
  cleanup_stale_cache_dirs(path("cache"), 1, RunningSet{1}, now + std::chrono::hours(48));
  EXPECT_TRUE(fs::exists(own / "reembed-0"));
  EXPECT_TRUE(fs::exists(path("precious/reembed-1")));
  EXPECT_TRUE(fs::exists(path("cache/4000000001-00000000000000cc/reembed-2")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("cache/4000000001-00000000000000bb"))));
}

}  // namespace
}  // namespace lumivex::platform
