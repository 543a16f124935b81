// A process's own cache directory: its record, what a reader elsewhere can tell of its
// owner, the claim and its lock, and the clean-ups that judge other processes' directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "platform/owner_record.hpp"
#include "platform/process_folder.hpp"
#include "platform/remove_tree.hpp"
#include "platform/running.hpp"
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
  // A directory's record names its owner's kind; a write mark's is in the earlier format.
  for (const OwnerKind kind : {OwnerKind::window, OwnerKind::command_line}) {
    OwnerRecord kinded = full;
    kinded.kind = kind;
    EXPECT_EQ(parse_record(record_text(kinded)), kinded);
    EXPECT_EQ(record_length(record_text(kinded) + "more"), record_text(kinded).size());
  }
  EXPECT_TRUE(record_text(full).starts_with("lumivex process 1\n"));
  OwnerRecord kinded = full;
  kinded.kind = OwnerKind::command_line;
  const std::string kinded_text = record_text(kinded);
  for (const auto& [from, to] : {std::pair{"kind command-line", "kind tablet"}, std::pair{"\nkind command-line", ""},
                                 std::pair{"process 2", "process 1"}}) {
    std::string changed = kinded_text;
    changed.replace(changed.find(from), std::string_view(from).size(), to);
    EXPECT_FALSE(parse_record(changed)) << to;
  }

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

// When the boot of a fake process table began, in seconds since 1970.
constexpr std::int64_t BOOT_BEGAN = 1'700'000'000;

// A process table of one process, `pid`, started at `start`, on a boot that began at BOOT_BEGAN.
void fake_proc(const fs::path& proc, std::uint32_t pid, std::uint64_t start) {
  fs::create_directories(proc / std::to_string(pid));
  write_file(proc / "self", "");
  write_file(proc / "stat", "cpu  1 2 3\nintr 12 0 0\nbtime " + std::to_string(BOOT_BEGAN) + "\nprocesses 9\n");
  std::string stat = std::to_string(pid) + " (lumivex-cmd) S";
  for (int field = 4; field < 22; ++field) stat += " 0";
  write_file(proc / std::to_string(pid) / "stat", stat + " " + std::to_string(start) + " 0 0\n");
}

struct Judged {
  const char* name;
  OwnerRecord (*recorded)(OwnerRecord);  // the record, made from the reader's own
  OwnerState state;
  bool lock_taken = false;  // the reader has just taken the lock of the record's file
  std::int64_t written = -3600;  // when the record was written, from the start of the boot
  OwnerRecord (*reader)(OwnerRecord) = [](OwnerRecord r) { return r; };
  friend void PrintTo(const Judged& j, std::ostream* os) { *os << j.name; }
};

// A record of a run without /proc: no boot, PID namespace or start time.
OwnerRecord without_proc(OwnerRecord r) {
  r.boot = r.pid_ns = "";
  r.start.reset();
  r.pid = 1;
  return r;
}

class OwnerJudged : public ::testing::WithParamInterface<Judged>, public lumivex::testing::Scratch {};

// The reader's process table holds process 4242 started at 98765.
TEST_P(OwnerJudged, OnlyWhereItsIdCanBeRead) {
  fake_proc(path("proc"), 4242, 98765);
  const Judged& j = GetParam();
  const OwnerRecord self = j.reader(sample());
  EXPECT_EQ(owner_state(j.recorded(sample()), self, j.lock_taken, BOOT_BEGAN + j.written, path("proc")), j.state);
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
        // Cloned with this machine's id and name: its process started after this boot began.
        Judged{"twin_started_during_this_boot", [](OwnerRecord r) { r.boot = "twin"; return r; }, OwnerState::unknown,
               true, 60},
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
               OwnerState::unknown, true},
        // Runs without /proc: what the record proves, else its age.
        Judged{"no_proc_lock_given_back", without_proc, OwnerState::ended, true},
        Judged{"no_proc_lock_never_held", [](OwnerRecord r) { r = without_proc(r); r.holds_lock = false; return r; },
               OwnerState::unproven, true},
        Judged{"no_proc_lock_not_taken", without_proc, OwnerState::unproven},
        Judged{"no_proc_nor_machine_id", [](OwnerRecord r) { r = without_proc(r); r.machine = ""; return r; },
               OwnerState::unproven, true},
        Judged{"no_proc_on_another_machine", [](OwnerRecord r) { r = without_proc(r); r.machine = "feed"; return r; },
               OwnerState::unknown, true},
        Judged{"no_proc_on_another_host", [](OwnerRecord r) { r = without_proc(r); r.host = "ws-8"; return r; },
               OwnerState::unknown, true},
        Judged{"reader_without_proc_lock_given_back", [](OwnerRecord r) { return r; }, OwnerState::ended, true, -3600,
               without_proc},
        Judged{"reader_without_proc_lock_not_taken", [](OwnerRecord r) { return r; }, OwnerState::unknown, false,
               -3600, without_proc}));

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

// Through a /proc of another PID namespace (entered without mounting its own, as `unshare
// --pid --fork` does), whose "self" is another id, the record says no namespace or start.
class ProcessTable : public lumivex::testing::Scratch {};

TEST_F(ProcessTable, OfAnotherNamespaceTellsNothingOfThisProcess) {
  const std::string own = std::to_string(::getpid());
  for (const std::string& self : {own, std::string("1")}) {
    const fs::path proc = path("proc-" + self);
    fake_proc(proc, static_cast<std::uint32_t>(std::stoul(self)), 777);
    fs::create_directories(proc / "sys/kernel/random");
    write_file(proc / "sys/kernel/random/boot_id", "b-1\n");
    fs::remove(proc / "self");
    fs::create_directory_symlink(self, proc / "self");
    fs::create_directories(proc / self / "ns");
    fs::create_symlink("pid:[77]", proc / self / "ns/pid");
    const OwnerRecord record = this_process_record(proc);
    EXPECT_EQ(record.boot, "b-1");
    EXPECT_EQ(record.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(record.pid_ns, self == own ? "pid:[77]" : "") << self;
    EXPECT_EQ(record.start, self == own ? std::optional<std::uint64_t>(777) : std::nullopt) << self;
  }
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
  self.kind = OwnerKind::command_line;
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

// Cache directories of other processes as both clean-ups meet them, the window's as it
// starts and a command-line run's, which judge them alike. Each holds a file a reply could
// name and a rebuild folder.
struct Folder {
  const char* name;
  // The record written into it, made from this process's own; none for no record.
  std::optional<OwnerRecord> (*recorded)(OwnerRecord);
  bool held = false;     // another open of its record holds the lock shared: its owner or a user
  bool day_old = true;   // nothing in it changed for more than a day; else written now
  bool gone = false;
  bool rebuild_gone = false;
  friend void PrintTo(const Folder& f, std::ostream* os) { *os << f.name; }
};

template <OwnerKind kind>
std::optional<OwnerRecord> ended(OwnerRecord r) {
  r.pid = NEVER_RUNS;
  r.kind = kind;
  return r;
}
constexpr auto ended_run = ended<OwnerKind::command_line>;

template <OwnerKind kind>
std::optional<OwnerRecord> ended_without_proc(OwnerRecord r) {
  r.boot = r.pid_ns = "";
  r.start.reset();
  r.pid = 1;
  r.kind = kind;
  return r;
}

class OtherFolders : public ::testing::WithParamInterface<Folder>, public lumivex::testing::Scratch {
 protected:
  // More than a day ago, and before this boot began.
  void set_day_old(const fs::path& p) {
    const std::time_t day_ago = std::chrono::system_clock::to_time_t(now - std::chrono::hours(25));
    const timespec at{std::min<std::time_t>(day_ago, boot_time().value() - 3600), 0};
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
      if (f.held) {
        lock = std::move(*open_file(folder / OWNER_FILE, O_RDWR));
        EXPECT_EQ(::flock(lock.get(), LOCK_SH | LOCK_NB), 0);
      }
    }
    if (f.day_old)
      for (const char* p : {"reembed-3/data.copc.laz", "reembed-3", "overlay.ovl", ".owner", ""})
        if (fs::exists(folder / p)) set_day_old(folder / p);
    return lock;
  }
  const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

TEST_P(OtherFolders, GoOnlyOnceTheirOwnerHasProvablyEndedAndNobodyUsesThem) {
  const Folder& f = GetParam();
  const fs::path cache = path("cache"), folder = cache / (std::to_string(NEVER_RUNS) + "-00000000000000aa");
  for (const char* by : {"a command-line run", "the window's start"}) {
    (void)remove_tree(cache);
    const UniqueFd held = make(folder, f);
    if (by[0] == 'a')
      cleanup_finished_runs(cache, 1, RunningSet{1}, now, FINISHED_RUN_KEPT);
    else
      cleanup_stale_cache_dirs(cache, 1, RunningSet{1}, now);
    EXPECT_NE(fs::exists(folder), f.gone) << by;
    EXPECT_NE(fs::exists(folder / "reembed-3"), f.gone || f.rebuild_gone) << by;
    EXPECT_NE(fs::exists(folder / "overlay.ovl"), f.gone) << by;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cache, OtherFolders,
    ::testing::Values(
        Folder{"ended_run", ended_run, false, true, true},
        Folder{"ended_run_within_the_day", ended_run, false, false, false, true},
        Folder{"ended_window_within_the_day", ended<OwnerKind::window>, false, false, true},
        Folder{"ended_earlier_version_within_the_day", ended<OwnerKind::unrecorded>, false, false, false, true},
        Folder{"ended_window_in_use", ended<OwnerKind::window>, true, true, false},
        Folder{"ended_run_in_use", ended_run, true, true, false},
        Folder{"running", [](OwnerRecord r) { return std::optional(r); }, false, true, false},
        Folder{"another_pid_namespace", [](OwnerRecord r) { r.pid_ns = "pid:[1]"; return ended_run(r); }, false, true,
               false},
        Folder{"another_pid_namespace_its_lock_given_back",
               [](OwnerRecord r) { r.pid_ns = "pid:[1]"; r.holds_lock = true; return ended_run(r); }, false, true, true},
        Folder{"another_machine",
               [](OwnerRecord r) { r.machine = "feed"; r.host = "elsewhere"; r.boot = "theirs"; return ended_run(r); },
               false, true, false},
        Folder{"this_machine_before_its_restart", [](OwnerRecord r) { r.boot = "earlier"; return ended_run(r); }, false,
               true, true},
        // Its record written after this boot began: a twin of this machine, whose lock this one
        // does not see, runs it.
        Folder{"twin_of_this_machine", [](OwnerRecord r) { r.boot = "twin"; r.holds_lock = true; return ended_run(r); },
               false, false, false},
        Folder{"no_proc_its_lock_given_back",
               [](OwnerRecord r) { r = *ended_without_proc<OwnerKind::command_line>(r); r.holds_lock = true; return std::optional(r); },
               false, false, false, true},
        Folder{"no_proc_without_lock", ended_without_proc<OwnerKind::window>, false, true, true},
        Folder{"no_proc_without_lock_within_the_day", ended_without_proc<OwnerKind::window>, false, false, false},
        Folder{"no_proc_on_another_machine",
               [](OwnerRecord r) { r.machine = "feed"; return ended_without_proc<OwnerKind::window>(r); }, false, true,
               false},
        Folder{"claim_cut_short", [](OwnerRecord) { return std::optional<OwnerRecord>(); }, false, true, true},
        Folder{"claim_being_made", [](OwnerRecord) { return std::optional<OwnerRecord>(); }, false, false, false}));

// A process that uses files in another run's folder holds it while it does, and the folder
// goes once the hold ends; a folder gone or without a record is not held.
TEST_F(ProcessFolder, AFolderInUseIsHeldAgainstEveryCleanUp) {
  const fs::path cache = path("cache"), folder = cache / "4000000001-00000000000000ab";
  fs::create_directories(folder / "copc-0");
  write_file(folder / "copc-0" / "data.copc.laz", "an extraction a script was handed");
  write_file(folder / OWNER_FILE, record_text(*ended<OwnerKind::window>(this_process_record())));
  const auto used = process_folder_of(folder / "copc-0" / "data.copc.laz", cache);
  ASSERT_EQ(used, folder);
  {
    const FolderHold hold(*used);
    EXPECT_TRUE(hold.held());
    cleanup_stale_cache_dirs(cache, 1, RunningSet{1}, std::chrono::system_clock::now());
    EXPECT_TRUE(fs::exists(folder / "copc-0" / "data.copc.laz"));
  }
  cleanup_stale_cache_dirs(cache, 1, RunningSet{1}, std::chrono::system_clock::now());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(FolderHold(folder).held());
  fs::create_directories(folder);
  EXPECT_FALSE(FolderHold(folder).held());
}

// Which folder a path names: the process folder it lies in, also through a link to the cache.
TEST_F(ProcessFolder, APathNamesTheProcessFolderItLiesIn) {
  const fs::path cache = path("home/cache"), folder = cache / "12-00000000000000ab";
  fs::create_directories(folder / "copc-0");
  fs::create_directory_symlink(cache, path("linked"));
  EXPECT_EQ(process_folder_of(folder / "copc-0/data.copc.laz", cache), folder);
  EXPECT_EQ(process_folder_of(cache / "x/../12-00000000000000ab/overlay.ovl", cache), folder);
  EXPECT_EQ(process_folder_of(folder, cache), folder);
  EXPECT_TRUE(process_folder_of(path("linked/12-00000000000000ab/overlay.ovl"), cache));
  EXPECT_TRUE(process_folder_of(folder / "overlay.ovl", path("linked")));
  for (const fs::path& elsewhere : {cache, cache / "12", cache / ".swept", path("home/12-00000000000000ab/a"),
                                    cache / "../12-00000000000000ab"})
    EXPECT_FALSE(process_folder_of(elsewhere, cache)) << elsewhere;
}

// A command-line run's clean-up judges the folders at most once per SWEEP_INTERVAL; the
// window's start judges them whenever it comes.
TEST_F(ProcessFolder, ACommandLineRunsCleanUpComesOncePerInterval) {
  const fs::path cache = path("cache"), folder = cache / "4000000001-00000000000000ac";
  const auto now = std::chrono::system_clock::now();
  fs::create_directories(cache);
  cleanup_finished_runs(cache, 1, RunningSet{1}, now, FINISHED_RUN_KEPT);
  fs::create_directories(folder);
  write_file(folder / OWNER_FILE, record_text(*ended_run(this_process_record())));
  cleanup_finished_runs(cache, 1, RunningSet{1}, now + SWEEP_INTERVAL - std::chrono::seconds(1), FINISHED_RUN_KEPT);
  EXPECT_TRUE(fs::exists(folder));
  cleanup_finished_runs(cache, 1, RunningSet{1}, now + SWEEP_INTERVAL, FINISHED_RUN_KEPT);
  EXPECT_FALSE(fs::exists(folder));
  fs::create_directories(folder);
  write_file(folder / OWNER_FILE, record_text(*ended_run(this_process_record())));
  cleanup_stale_cache_dirs(cache, 1, RunningSet{1}, now + SWEEP_INTERVAL);
  EXPECT_FALSE(fs::exists(folder));
  // A stamp later than the clock (set back since) leaves the next run's clean-up due.
  fs::create_directories(folder);
  write_file(folder / OWNER_FILE, record_text(*ended_run(this_process_record())));
  cleanup_finished_runs(cache, 1, RunningSet{1}, now, FINISHED_RUN_KEPT);
  EXPECT_FALSE(fs::exists(folder));
}

// A run that wrote nothing (a refused command) leaves its record alone, which no reply names:
// it goes at the next run, without the day's wait.
TEST_F(ProcessFolder, AnEndedRunsFolderHoldingItsRecordAloneGoesAtOnce) {
  const fs::path empty = path("cache/4000000001-00000000000000dd"), used = path("cache/4000000001-00000000000000ee");
  for (const fs::path& folder : {empty, used}) {
    fs::create_directories(folder);
    write_file(folder / OWNER_FILE, record_text(ended_run(this_process_record()).value()));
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
  write_file(path("precious") / OWNER_FILE, record_text(ended_run(this_process_record()).value()));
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
