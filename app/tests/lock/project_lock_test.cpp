// Taking, refreshing and releasing bundle locks with an injected clock, computer and
// process; a lock taken over by force; processes racing for one free or stale lock.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "lock/heartbeat.hpp"
#include "lock/lock_file.hpp"
#include "lock/project_lock.hpp"
#include "support/scratch.hpp"

namespace lumivex::lock {
namespace {

using lumivex::testing::read_file;
using lumivex::testing::write_file;

// Takes, checks, refreshes and releases locks on real files in a scratch folder, while the host,
// the time and the running processes come from the fixture. A test plants another holder's record
// or takes the bundle itself, then compares the returned outcome, the registry and the record on
// disk, since each can tell a different story. The registry's context reads `now_` and
// `running_now_` when it is called, so changing them in mid-test changes the next judgement. The
// race at the end uses forked processes with their real ids instead, and learns the winner from
// exit codes and the disk.
constexpr std::uint32_t OWN_PID = 100;
constexpr std::uint32_t OTHER_PID = 200;

class ProjectLock : public lumivex::testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    bundle_ = path("site.pcproj");
    lock_ = path("site.pcproj.lock");
  }

  // Both callbacks capture the fixture and not a value, so a registry built once follows later
  // changes of the clock and of the running processes.
  LockContext context() {
    return LockContext{"this-host", "me", OWN_PID,
                       [this] {
                         return std::chrono::system_clock::time_point(
                             std::chrono::seconds(now_.load()));
                       },
                       [this](std::uint32_t pid) { return running_now_.contains(pid); }};
  }

  // Writes the record past the registry, as another instance would, and keeps it in `other_` so
  // that a test can show the file is untouched.
  void write_other(const std::string& host, std::uint32_t pid, std::uint64_t heartbeat) {
    other_ = Holder{1, host, "them", pid, heartbeat, heartbeat, "1.2.1"};
    write_file(lock_, render_holder(other_));
  }

  // Empty when the content is no valid record, so a test may only dereference it where a whole
  // record is expected.
  std::optional<Holder> on_disk() { return parse_holder(read_file(lock_)); }

  // Atomic because a heartbeat thread may read the clock while the test moves it forward.
  std::atomic<std::int64_t> now_{1700000000};
  // The processes found running when looked at again; the running sets the tests pass
  // decide before that.
  platform::RunningSet running_now_;
  // Declared after the clock and the running set its context reads, so it is destroyed before
  // them. The interval of an hour keeps heartbeats out of the tests, which call refresh_locks
  // themselves.
  LockRegistry registry_{context(), std::chrono::hours(1)};
  std::filesystem::path bundle_, lock_;
  Holder other_;
};

TEST_F(ProjectLock, FreeBundleIsTakenAndRecorded) {
  // The third argument forces the take. The last is the set of running processes: nullopt means it
  // is not known, while an empty set says that nothing else runs.
  const AcquireOutcome taken = acquire_lock(registry_, bundle_, false, std::nullopt);
  EXPECT_TRUE(taken.acquired);
  EXPECT_EQ(taken.verdict, LockVerdict::free);
  EXPECT_FALSE(taken.holder);
  EXPECT_EQ(read_file(lock_),
            render_holder(Holder{1, "this-host", "me", OWN_PID, 1700000000, 1700000000, "1.2.1"}));
  EXPECT_TRUE(lock_registered(registry_, bundle_));
  EXPECT_EQ(lock_status(registry_, bundle_, std::nullopt).verdict, LockVerdict::self_owned);
}

TEST_F(ProjectLock, TwoSpellingsOfOnePathShareOneLock) {
  // The folder has to exist for "sub/.." to resolve on disk. The lock is then taken under one
  // spelling and released under the other, which must clear both the registration and the file.
  std::filesystem::create_directory(path("sub"));
  const auto spelled = dir_ / "sub" / ".." / "." / "site.pcproj";
  ASSERT_TRUE(acquire_lock(registry_, bundle_, false, std::nullopt).acquired);
  EXPECT_TRUE(lock_registered(registry_, spelled));
  release_lock(registry_, spelled);
  EXPECT_FALSE(lock_registered(registry_, bundle_));
  EXPECT_FALSE(std::filesystem::exists(lock_));
}

// Host and process id match but the registry has no entry. The take reports success without
// registering or rewriting anything, even when forced, and so the later release has nothing to
// delete.
TEST_F(ProjectLock, RecordOfThisProcessUnregisteredIsOwnedButNotTouched) {
  write_other("this-host", OWN_PID, 5);
  const AcquireOutcome taken = acquire_lock(registry_, bundle_, true, std::nullopt);
  EXPECT_TRUE(taken.acquired);
  EXPECT_EQ(taken.verdict, LockVerdict::self_owned);
  EXPECT_EQ(taken.holder, other_);
  EXPECT_FALSE(lock_registered(registry_, bundle_));
  release_lock(registry_, bundle_);
  EXPECT_EQ(on_disk(), other_);
}

TEST_F(ProjectLock, SameHostDependsOnTheRunningSet) {
  write_other("this-host", OTHER_PID, 5);
  // The heartbeat of 5 is ages before the clock, yet on the same host age does not make the lock
  // stale: without a running set, process 200 may still be alive and the take is refused.
  const AcquireOutcome unknown = acquire_lock(registry_, bundle_, false, std::nullopt);
  EXPECT_FALSE(unknown.acquired);
  EXPECT_EQ(unknown.verdict, LockVerdict::unknown_same_host);
  EXPECT_EQ(on_disk(), other_);

  // With a set that lacks 200, and the second look not finding it either, the same record is stale
  // and gets replaced. The outcome still names the holder that lost the lock.
  const AcquireOutcome stale = acquire_lock(registry_, bundle_, false, platform::RunningSet{});
  EXPECT_TRUE(stale.acquired);
  EXPECT_EQ(stale.verdict, LockVerdict::stale_same_host);
  EXPECT_EQ(stale.holder, other_);
  EXPECT_EQ(on_disk()->pid, OWN_PID);
}

// The running set is taken before the lock file is read: a holder that started since is
// missing from it, and is found running before its lock would be taken over.
TEST_F(ProjectLock, AHolderMissingFromTheRunningSetKeepsItsLockWhileItRuns) {
  write_other("this-host", OTHER_PID, 5);
  running_now_ = {OTHER_PID};
  const AcquireOutcome refused = acquire_lock(registry_, bundle_, false, platform::RunningSet{});
  EXPECT_FALSE(refused.acquired);
  EXPECT_EQ(refused.verdict, LockVerdict::self_double);
  EXPECT_EQ(refused.holder, other_);
  EXPECT_EQ(on_disk(), other_);
  // The refused attempt leaves no claim or temporary file beside the lock.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);

  // Only the second look has changed; the same empty running set now leads to a take.
  running_now_.clear();
  EXPECT_TRUE(acquire_lock(registry_, bundle_, false, platform::RunningSet{}).acquired);
  EXPECT_EQ(on_disk()->pid, OWN_PID);
}

// Force changes whether the lock is taken, not the verdict: the outcome still says what was found
// before the take. A broken file gives no holder, as there was no record to parse.
TEST_F(ProjectLock, ForceTakesFromARunningInstanceAndFromABrokenFile) {
  write_other("this-host", OTHER_PID, 5);
  const AcquireOutcome forced =
      acquire_lock(registry_, bundle_, true, platform::RunningSet{OTHER_PID});
  EXPECT_TRUE(forced.acquired);
  EXPECT_EQ(forced.verdict, LockVerdict::self_double);
  EXPECT_EQ(forced.holder, other_);
  EXPECT_EQ(on_disk()->pid, OWN_PID);

  const auto other_bundle = path("b.pcproj");
  write_file(lock_file_path(other_bundle), "not a record");
  const AcquireOutcome repaired = acquire_lock(registry_, other_bundle, true, std::nullopt);
  EXPECT_TRUE(repaired.acquired);
  EXPECT_EQ(repaired.verdict, LockVerdict::broken);
  EXPECT_FALSE(repaired.holder);
  EXPECT_TRUE(parse_holder(read_file(lock_file_path(other_bundle))));
}

TEST_F(ProjectLock, ForceOnAHeldLockWritesNothing) {
  ASSERT_TRUE(acquire_lock(registry_, bundle_, false, std::nullopt).acquired);
  now_ += 100;
  const AcquireOutcome again = acquire_lock(registry_, bundle_, true, std::nullopt);
  EXPECT_TRUE(again.acquired);
  EXPECT_EQ(again.verdict, LockVerdict::self_owned);
  // A rewrite would have stamped 1700000100, the time of the second call.
  EXPECT_EQ(on_disk()->opened_at, 1700000000u);
}

TEST_F(ProjectLock, FailedWriteTakesNothing) {
  const auto nowhere = path("missing-folder/site.pcproj");
  const AcquireOutcome taken = acquire_lock(registry_, nowhere, false, std::nullopt);
  EXPECT_FALSE(taken.acquired);
  // No lock file can be seen in a missing folder, so the verdict is free, but creating one fails.
  // A caller must therefore check `acquired` and not rely on the verdict.
  EXPECT_EQ(taken.verdict, LockVerdict::free);
  EXPECT_FALSE(lock_registered(registry_, nowhere));
  // A save may still go on: nobody holds the bundle.
  EXPECT_TRUE(save_guard(registry_, nowhere, std::nullopt));
}

struct GuardCase {
  const char* id;
  std::string content;  // of the lock file; empty: no file
  std::optional<platform::RunningSet> running;
  std::string message;  // empty: the save may go on
  platform::RunningSet running_now = {};  // found running when looked at again
  std::int64_t age = 0;  // seconds the lock file is untouched; 0: written now
  friend void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.id; }
};

class SaveGuard : public ProjectLock, public ::testing::WithParamInterface<GuardCase> {};

// Plants the lock file a case describes, then asks for a save. The file is written before its
// times are set, because writing would reset them.
TEST_P(SaveGuard, LetsASaveThroughOnlyWhenNobodyElseHoldsTheBundle) {
  if (!GetParam().content.empty()) write_file(lock_, GetParam().content);
  if (GetParam().age != 0) {
    // Sets access and modification time against the injected clock: an age of 601 gives
    // 1699999399.
    const timespec times[2] = {{now_ - GetParam().age, 0}, {now_ - GetParam().age, 0}};
    ::utimensat(AT_FDCWD, lock_.c_str(), times, 0);
  }
  running_now_ = GetParam().running_now;
  auto guard = save_guard(registry_, bundle_, GetParam().running);
  EXPECT_EQ(guard ? "" : guard.error(), GetParam().message);
  // A save let through also takes the lock, and a refused one registers nothing.
  EXPECT_EQ(lock_registered(registry_, bundle_), GetParam().message.empty());
}

// The user and host given here reappear in the expected messages.
std::string record(const std::string& host, std::uint32_t pid, std::uint64_t heartbeat) {
  return render_holder(Holder{1, host, "佐藤", pid, heartbeat, heartbeat, "1.2.1"});
}

// There are three refusals: one for a second instance found running on this computer, one naming
// the holder of any other readable record, and one for a file without a readable record. An old
// heartbeat from another host still refuses the save. A record cut short refuses it after 5
// seconds but not after 601. The ids become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Holders, SaveGuard,
    ::testing::Values(
        GuardCase{"free", "", std::nullopt, ""},
        GuardCase{"stale_same_host", record("this-host", OTHER_PID, 1), platform::RunningSet{},
                  ""},
        GuardCase{"second_instance", record("this-host", OTHER_PID, 1),
                  platform::RunningSet{OTHER_PID},
                  "このファイルは、いま開いているもう1つの Lumivex が編集中です。別名で保存して"
                  "ください。"},
        // Started after the running set was taken.
        GuardCase{"second_instance_started_since", record("this-host", OTHER_PID, 1),
                  platform::RunningSet{},
                  "このファイルは、いま開いているもう1つの Lumivex が編集中です。別名で保存して"
                  "ください。",
                  {OTHER_PID}},
        GuardCase{"unknown_same_host", record("this-host", OTHER_PID, 1), std::nullopt,
                  "このファイルは 佐藤（this-host） が編集中のため、上書き保存できません。別名で"
                  "保存してください。"},
        GuardCase{"remote_stale", record("pc-09", OTHER_PID, 1), std::nullopt,
                  "このファイルは 佐藤（pc-09） が編集中のため、上書き保存できません。別名で保存"
                  "してください。"},
        GuardCase{"broken", "garbage", std::nullopt,
                  "このファイルは 別のアプリまたは別のPC が編集中のため、上書き保存できません。"
                  "別名で保存してください。"},
        // A record cut short where link(2) is refused: its writer was killed between
        // creating the file and writing it, or is writing it now.
        GuardCase{"cut_short_long_ago", "{\n  \"v\": 1,", std::nullopt, "", {}, 601},
        GuardCase{"cut_short_lately", "{\n  \"v\": 1,", std::nullopt,
                  "このファイルは 別のアプリまたは別のPC が編集中のため、上書き保存できません。"
                  "別名で保存してください。",
                  {}, 5}),
    [](const auto& info) { return std::string(info.param.id); });

// Neither release touches a record this registry did not write, whether called for the one bundle
// or for all of them. Locks it did take lose both file and registration.
TEST_F(ProjectLock, ReleaseDeletesOnlyWhatThisProcessHolds) {
  write_other("this-host", OTHER_PID, 5);
  release_lock(registry_, bundle_);
  EXPECT_EQ(on_disk(), other_);
  release_all_locks(registry_);
  EXPECT_EQ(on_disk(), other_);

  const auto a = path("a.pcproj"), b = path("b.pcproj");
  ASSERT_TRUE(acquire_lock(registry_, a, false, std::nullopt).acquired);
  ASSERT_TRUE(acquire_lock(registry_, b, false, std::nullopt).acquired);
  release_all_locks(registry_);
  EXPECT_FALSE(std::filesystem::exists(lock_file_path(a)));
  EXPECT_FALSE(std::filesystem::exists(lock_file_path(b)));
  EXPECT_TRUE(registry_.registrations().empty());
}

TEST_F(ProjectLock, RefreshWritesTheNewHeartbeatAndRecreatesADeletedFile) {
  ASSERT_TRUE(acquire_lock(registry_, bundle_, false, std::nullopt).acquired);
  now_ += 30;
  // Moves the heartbeat on by 30 seconds in the file and in the registry alike, while the opening
  // time stays as it was.
  refresh_locks(registry_);
  EXPECT_EQ(on_disk()->heartbeat_at, 1700000030u);
  EXPECT_EQ(on_disk()->opened_at, 1700000000u);
  EXPECT_EQ(registry_.registrations().at(0).holder.heartbeat_at, 1700000030u);

  // Ownership rests on the registration here, so a deleted file does not lose the lock; the next
  // refresh writes it again.
  std::filesystem::remove(lock_);
  EXPECT_EQ(lock_status(registry_, bundle_, std::nullopt).verdict, LockVerdict::self_owned);
  now_ += 30;
  refresh_locks(registry_);
  EXPECT_EQ(on_disk()->heartbeat_at, 1700000060u);
}

TEST_F(ProjectLock, LockTakenByForceIsNotWrittenBackNorDeleted) {
  ASSERT_TRUE(acquire_lock(registry_, bundle_, false, std::nullopt).acquired);
  write_other("other-host", 7, 1700000010);  // the other instance forced it
  now_ += 30;
  // The refresh finds a foreign record, drops the registration and writes nothing. Without that
  // drop, a later refresh or release could destroy the new holder's lock.
  refresh_locks(registry_);
  EXPECT_EQ(on_disk(), other_);
  EXPECT_FALSE(lock_registered(registry_, bundle_));
  release_lock(registry_, bundle_);
  EXPECT_EQ(on_disk(), other_);
  release_all_locks(registry_);
  EXPECT_EQ(on_disk(), other_);
}

// Releasing removes the registration as well as the file, so the refresh finds nothing to write.
TEST_F(ProjectLock, ReleasedLockIsNotRecreatedByARefresh) {
  ASSERT_TRUE(acquire_lock(registry_, bundle_, false, std::nullopt).acquired);
  release_lock(registry_, bundle_);
  refresh_locks(registry_);
  EXPECT_FALSE(std::filesystem::exists(lock_));
}

TEST_F(ProjectLock, HeartbeatThreadStartsWithTheFirstTake) {
  LockRegistry fast(context(), std::chrono::milliseconds(10));
  ASSERT_TRUE(acquire_lock(fast, bundle_, false, std::nullopt).acquired);
  now_ += 45;
  // Waits for the background thread for about 5 seconds at most, 500 rounds of 10 ms, and stops
  // early once the new heartbeat is on disk. The check after the loop decides the result.
  for (int i = 0; i < 500 && on_disk()->heartbeat_at != 1700000045u; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(on_disk()->heartbeat_at, 1700000045u);
  release_lock(fast, bundle_);
}

struct RaceCase {
  const char* id;
  bool stale_lock_first;  // else no lock file
  bool killed_claimant;   // a claim to take the stale lock over, of a process that is gone
  friend void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.id; }
};

class LockRace : public ProjectLock, public ::testing::WithParamInterface<RaceCase> {};

// Forks eight contenders, holds them at a pipe until all of them are listed, then lets them go at
// once. Exactly one may exit with 0, and the record on disk must be that child's.
TEST_P(LockRace, ExactlyOneOfManyProcessesTakesTheLock) {
  constexpr int CONTENDERS = 8;
  // A lock left by a process of this computer that is gone (not among the running).
  if (GetParam().stale_lock_first) write_other("this-host", 1, 5);
  // Claim 0 is already taken by process 2, which is not among the contenders, so they have to get
  // past a claim nobody will finish.
  if (GetParam().killed_claimant)
    write_file(claim_path(lock_, 0), render_holder(Holder{1, "this-host", "me", 2, 5, 5, "1.2.1"}));
  // The pipe is the starting gate: each child blocks until it gets one byte. Each child closes its
  // copy of the write end, so that it sees the end of the pipe, and exits with 3, if the parent
  // closes without writing.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < CONTENDERS; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      char start;
      if (::read(go[0], &start, 1) != 1) ::_exit(3);
      // Every contender is running, so each sees the others' locks as held.
      platform::RunningSet running;
      // The list is complete by now, as the parent sends the start bytes only after writing it. A
      // winner that has already exited still counts as running, so a slower contender cannot judge
      // its lock stale.
      std::ifstream pids(path("contenders"));
      for (std::uint32_t pid; pids >> pid;) running.insert(pid);
      // Each child needs a registry with its real process id; the inherited one would give all
      // eight the same identity.
      LockRegistry own({"this-host", "me", static_cast<std::uint32_t>(::getpid()),
                        platform::system_clock(),
                        [&running](std::uint32_t pid) { return running.contains(pid); }},
                       std::chrono::hours(1));
      // The child leaves with _exit, which runs no destructors and no test teardown, so the
      // scratch folder stays for the parent.
      const bool won = acquire_lock(own, bundle_, false, running).acquired;
      ::_exit(won ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  {
    // The inner block closes the stream, and so flushes the list, before any child is let go.
    std::ofstream pids(path("contenders"));
    for (pid_t child : children) pids << child << "\n";
  }
  // One byte for each child, since each reads exactly one.
  const std::string starts(CONTENDERS, 'x');
  ASSERT_EQ(::write(go[1], starts.data(), starts.size()), CONTENDERS);
  ::close(go[1]);
  int winners = 0;
  pid_t winner = 0;
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that crashed or never got its start byte must fail the test, not count as one that
    // lost the race.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3);
    if (WEXITSTATUS(status) == 0) {
      ++winners;
      winner = child;
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(on_disk()->pid, static_cast<std::uint32_t>(winner));
  // Nothing left beside the bundle but the lock file and the list of contenders.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            2);
}

INSTANTIATE_TEST_SUITE_P(StartStates, LockRace,
                         ::testing::Values(RaceCase{"free", false, false},
                                           RaceCase{"stale", true, false},
                                           RaceCase{"stale_claimed", true, true}),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace lumivex::lock
