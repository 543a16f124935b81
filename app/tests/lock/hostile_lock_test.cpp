// Lock files in shared folders as an unlucky user or an attacker leaves them: FIFOs,
// links, planted and leftover siblings, a bundle reached through a link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <map>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "lock/heartbeat.hpp"
#include "lock/lock_file.hpp"
#include "lock/project_lock.hpp"
#include "platform/identity.hpp"
#include "support/scratch.hpp"

namespace lumivex::lock {
namespace {

namespace fs = std::filesystem;
using lumivex::testing::read_file;
using lumivex::testing::write_file;

constexpr std::int64_t NOW = 1700000000;

const std::string HELD_BY_ANOTHER_APP =
    "このファイルは 別のアプリまたは別のPC が編集中のため、上書き保存できません。別名で保存して"
    "ください。";

class HostileLock : public lumivex::testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    bundle_ = path("site.pcproj");
    lock_ = path("site.pcproj.lock");
    victim_ = path("victim.txt");
    write_file(victim_, "precious");
  }
  LockContext context(std::uint32_t pid) {
    return LockContext{"this-host", "me", pid, platform::fixed_clock(NOW),
                       [this](std::uint32_t other) { return running_now_.contains(other); },
                       std::nullopt,
                       [this](std::uint32_t other) -> std::optional<std::uint64_t> {
                         const auto found = starts_.find(other);
                         if (found == starts_.end()) return std::nullopt;
                         return found->second;
                       }};
  }

  // The processes found running when looked at again; the running sets the tests pass
  // decide before that.
  platform::RunningSet running_now_;
  // The start times of the processes running under these ids now.
  std::map<std::uint32_t, std::uint64_t> starts_{{4242, 8}, {77, 6}};
  LockRegistry registry_{context(100), std::chrono::hours(1)};
  fs::path bundle_, lock_, victim_;
};

struct Planted {
  const char* id;
  std::function<void(const fs::path& lock, const fs::path& victim)> plant;
  bool replaceable = true;  // by a forced take; a folder is not
  friend void PrintTo(const Planted& c, std::ostream* os) { *os << c.id; }
};

class WhatLiesAtTheLockFile : public HostileLock, public ::testing::WithParamInterface<Planted> {};

// Such a lock file cannot be taken exclusively: it is broken, refused without force
// and never written through; open(2) never waits on it.
TEST_P(WhatLiesAtTheLockFile, IsABrokenLockThatNobodyWritesThrough) {
  GetParam().plant(lock_, victim_);
  auto guarded = std::async(std::launch::async, [&] {
    return save_guard(registry_, bundle_, platform::RunningSet{});
  });
  ASSERT_EQ(guarded.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "hangs";
  const auto guard = guarded.get();
  EXPECT_EQ(guard ? "" : guard.error(), HELD_BY_ANOTHER_APP);
  EXPECT_FALSE(lock_registered(registry_, bundle_));
  EXPECT_EQ(lock_status(registry_, bundle_, std::nullopt).verdict, LockVerdict::broken);
  EXPECT_EQ(read_file(victim_), "precious");
  // Taken by force, the thing is replaced by a record.
  EXPECT_EQ(acquire_lock(registry_, bundle_, true, std::nullopt).acquired, GetParam().replaceable);
  EXPECT_EQ(fs::is_regular_file(fs::symlink_status(lock_)), GetParam().replaceable);
  EXPECT_EQ(read_file(victim_), "precious");
}

INSTANTIATE_TEST_SUITE_P(
    Lock, WhatLiesAtTheLockFile,
    ::testing::Values(
        Planted{"fifo", [](const fs::path& lock, const fs::path&) { ::mkfifo(lock.c_str(), 0644); }},
        // It once read as free while the lock could never be created: saves went on unlocked.
        Planted{"dangling_link",
                [](const fs::path& lock, const fs::path& victim) {
                  fs::create_symlink(victim.string() + ".gone", lock);
                }},
        Planted{"link_to_a_file",
                [](const fs::path& lock, const fs::path& victim) { fs::create_symlink(victim, lock); }},
        Planted{"folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); },
                false}),
    [](const auto& info) { return std::string(info.param.id); });

// A FIFO once froze the refresh thread: no other held lock was refreshed again.
TEST_F(HostileLock, AFifoLockFileDoesNotStopTheRefreshOfOtherLocks) {
  const fs::path other = path("other.pcproj");
  ASSERT_TRUE(acquire_lock(registry_, bundle_, false, std::nullopt).acquired);
  ASSERT_TRUE(acquire_lock(registry_, other, false, std::nullopt).acquired);
  fs::remove(lock_);
  ASSERT_EQ(::mkfifo(lock_.c_str(), 0644), 0);
  fs::remove(path("other.pcproj.lock"));
  auto round = std::async(std::launch::async, [&] { refresh_locks(registry_); });
  ASSERT_EQ(round.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "hangs";
  EXPECT_TRUE(fs::exists(path("other.pcproj.lock")));
}

// Two names of one file are one bundle: the second instance sees the first's lock.
TEST_F(HostileLock, ABundleReachedThroughALinkHasOneLock) {
  write_file(bundle_, "bundle");
  fs::create_directory(path("shared"));
  const fs::path link = path("shared") / "link.pcproj";
  fs::create_symlink(bundle_, link);
  ASSERT_TRUE(acquire_lock(registry_, link, false, std::nullopt).acquired);
  EXPECT_TRUE(fs::exists(lock_));
  EXPECT_FALSE(fs::exists(link.string() + ".lock"));
  EXPECT_TRUE(lock_registered(registry_, bundle_));

  LockRegistry second(context(200), std::chrono::hours(1));
  for (const fs::path& name : {link, bundle_}) {
    const AcquireOutcome outcome = acquire_lock(second, name, false, platform::RunningSet{100});
    EXPECT_FALSE(outcome.acquired) << name;
    EXPECT_EQ(outcome.verdict, LockVerdict::self_double) << name;
  }
  release_lock(registry_, link);
  EXPECT_FALSE(fs::exists(lock_));
}

// The lock file's siblings are new files: links planted at their names stay untouched.
TEST_F(HostileLock, PlantedSiblingLinksAreNeverWrittenThrough) {
  const std::string prefix = lock_.string() + "." + std::to_string(platform::current_pid()) + "-";
  for (int n = 0; n < 300; ++n) fs::create_symlink(victim_, prefix + std::to_string(n) + ".tmp");
  ASSERT_TRUE(acquire_lock(registry_, bundle_, true, std::nullopt).acquired);
  write_file(lock_, "broken");
  ASSERT_TRUE(acquire_lock(registry_, path("b.pcproj"), true, std::nullopt).acquired);
  refresh_locks(registry_);
  EXPECT_EQ(read_file(victim_), "precious");
  EXPECT_TRUE(parse_holder(read_file(lock_)));
}

// What a killed save or lock write left goes when the lock is next taken; what a live
// writer is working on (touched lately) and other files stay.
TEST_F(HostileLock, StaleTemporariesGoWhenTheLockIsTaken) {
  auto touch = [](const fs::path& p, std::int64_t when) {
    write_file(p, "left");
    const timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  const fs::path stale[] = {path("site.pcproj.tmp"), path("site.pcproj.lock.4242-7.tmp"),
                            path("site.pcproj.lock.4242-8.stale"), path("site.pcproj.lock.claim-3")};
  const fs::path kept[] = {path("site.pcproj.lock.4243-1.tmp"), path("site.pcproj.lock.bak"),
                           path("other.pcproj.tmp"), path("site.pcproj.lock.x-1.tmp"),
                           path("site.pcproj.lock.claim-3x")};
  for (const fs::path& p : stale) touch(p, NOW - 3600);
  touch(kept[0], NOW - 5);
  for (std::size_t i = 1; i < std::size(kept); ++i) touch(kept[i], NOW - 3600);
  ASSERT_TRUE(acquire_lock(registry_, bundle_, false, std::nullopt).acquired);
  for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// A killed writer's sibling goes at the next lock take as soon as its process is gone, not
// only once it is 600 seconds old; one of a running process, one of another computer (whose
// process ids mean nothing here), one without a whole record (which may be another
// computer's writer between creating it and writing it) and everything when the running
// processes are unknown wait for their age.
struct Sibling {
  const char* id;
  const char* name;
  const char* content;  // nullptr: a record of this computer and process 4242
  bool known_running;   // the running set is known (and holds 100 and 77, not 4242)
  bool goes;
  bool started_since = false;  // 4242 is found running when looked at again
  friend void PrintTo(const Sibling& c, std::ostream* os) { *os << c.id; }
};

class LeftSibling : public HostileLock, public ::testing::WithParamInterface<Sibling> {};

const std::string WRITER_77_STARTED_AT_5 =
    render_holder(Holder{1, "this-host", "me", 77, NOW, NOW, std::string(APP_VERSION), 5});

TEST_P(LeftSibling, GoesAtTheLockTakeWhenItsWriterIsGone) {
  const Sibling& c = GetParam();
  const fs::path sibling = path(c.name);
  const Holder killed{1, "this-host", "me", 4242, NOW, NOW, std::string(APP_VERSION)};
  write_file(sibling, c.content ? std::string(c.content) : render_holder(killed));
  const timespec young[2] = {{NOW - 5, 0}, {NOW - 5, 0}};
  ::utimensat(AT_FDCWD, sibling.c_str(), young, AT_SYMLINK_NOFOLLOW);
  const auto running = c.known_running ? std::optional(platform::RunningSet{100, 77}) : std::nullopt;
  if (c.started_since) running_now_ = {4242};
  ASSERT_TRUE(acquire_lock(registry_, bundle_, false, running).acquired);
  EXPECT_EQ(fs::exists(fs::symlink_status(sibling)), !c.goes);
}

INSTANTIATE_TEST_SUITE_P(
    Lock, LeftSibling,
    ::testing::Values(
        Sibling{"killed_write", "site.pcproj.lock.4242-3.tmp", nullptr, true, true},
        Sibling{"earlier_versions_take_over", "site.pcproj.lock.4242-4.stale", nullptr, true, true},
        Sibling{"killed_claimant", "site.pcproj.lock.claim-0", nullptr, true, true},
        Sibling{"claimant_running", "site.pcproj.lock.claim-1",
                "{\"v\":1,\"host\":\"this-host\",\"user\":\"u\",\"pid\":77,\"opened_at\":1,"
                "\"heartbeat_at\":1,\"app_version\":\"1.2.1\"}",
                true, false},
        Sibling{"no_record_yet", "site.pcproj.lock.4242-5.tmp", "", true, false},
        Sibling{"half_a_record", "site.pcproj.lock.4242-8.tmp", "{\"v\":1,\"host\":\"this-", true, false},
        Sibling{"writer_running", "site.pcproj.lock.77-1.tmp", nullptr, true, false},
        // Missing from the running set, which was taken before it started.
        Sibling{"writer_started_since", "site.pcproj.lock.4242-9.tmp", nullptr, true, false, true},
        Sibling{"claimant_started_since", "site.pcproj.lock.claim-2", nullptr, true, false, true},
        Sibling{"another_computer", "site.pcproj.lock.4242-6.tmp",
                "{\"v\":1,\"host\":\"pc-02\",\"user\":\"u\",\"pid\":4242,\"opened_at\":1,"
                "\"heartbeat_at\":1,\"app_version\":\"1.2.1\"}",
                true, false},
        Sibling{"running_unknown", "site.pcproj.lock.4242-7.tmp", nullptr, false, false},
        // Process 77 runs, but started later than the writer the record names.
        Sibling{"writers_id_given_to_another", "site.pcproj.lock.77-2.tmp", WRITER_77_STARTED_AT_5.c_str(),
                true, true},
        Sibling{"claimant_id_given_to_another", "site.pcproj.lock.claim-5",
                WRITER_77_STARTED_AT_5.c_str(), true, true},
        // Created where link(2) is refused, and its claimant killed before it wrote its
        // record: no sibling of a writer at work is beside it.
        Sibling{"claim_cut_short", "site.pcproj.lock.claim-4", "", true, true},
        Sibling{"bundle_temporary", "site.pcproj.tmp", nullptr, true, false}),
    [](const auto& info) { return std::string(info.param.id); });

// A claim cut short while its claimant works on it (the claimant's sibling holds its whole
// record until the claim does) stays.
TEST_F(HostileLock, AClaimCutShortStaysWhileItsClaimantIsAtWork) {
  const fs::path claim = path("site.pcproj.lock.claim-0");
  write_file(claim, "");
  write_file(path("site.pcproj.lock.77-0.tmp"),
             render_holder(Holder{1, "this-host", "me", 77, NOW, NOW, std::string(APP_VERSION), 6}));
  running_now_ = {77};
  ASSERT_TRUE(acquire_lock(registry_, bundle_, false, platform::RunningSet{100, 77}).acquired);
  EXPECT_TRUE(fs::exists(claim));
}

// What a killed save or import of process 4242 (started at 7) left beside a project it never
// wrote goes when a sweep finds its mark, and so does what a rebuild of a project that exists
// left while the lock still names it; nothing goes where the writer may be alive, may be
// another computer's, or may have finished. Whether the sweep is to look again: while a
// writer of this computer is at work on a project not written yet, or its lock may still be
// finished.
struct Abandoned {
  const char* id;
  // The lock file's content; nullptr: no lock file (moved aside by the killed take-over of
  // an earlier version).
  const char* lock;
  bool bundle_written;
  bool cleared;
  Clearing answer;
  std::int64_t lock_age = 5;  // seconds the lock file is untouched
  platform::RunningSet running = {100, 77};
  friend void PrintTo(const Abandoned& c, std::ostream* os) { *os << c.id; }
};

std::string record_of(const std::string& host, std::uint32_t pid,
                      std::optional<std::uint64_t> start = std::nullopt) {
  return render_holder(Holder{1, host, "me", pid, NOW, NOW, std::string(APP_VERSION), start});
}

void untouched_for(const fs::path& p, std::int64_t seconds) {
  const timespec times[2] = {{NOW - seconds, 0}, {NOW - seconds, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class AbandonedBundle : public HostileLock, public ::testing::WithParamInterface<Abandoned> {};

TEST_P(AbandonedBundle, GoesOnlyWhenItsKilledWriterHeldItLast) {
  const Abandoned& c = GetParam();
  running_now_ = c.running;
  if (c.bundle_written) write_file(bundle_, "a bundle");
  if (c.lock) {
    write_file(lock_, c.lock);
    untouched_for(lock_, c.lock_age);
  }
  const fs::path temp = path("site.pcproj.tmp");
  const fs::path dead_sibling = path("site.pcproj.lock.4243-1.stale");
  write_file(temp, "half a bundle");
  write_file(dead_sibling, record_of("this-host", 4242));
  EXPECT_EQ(clear_abandoned_bundle(registry_, bundle_, 4242, 7, c.running), c.answer);
  EXPECT_EQ(fs::exists(lock_), !c.cleared && c.lock);
  if (c.lock && !c.cleared) EXPECT_EQ(read_file(lock_), c.lock);
  EXPECT_EQ(fs::exists(temp), !c.cleared);
  EXPECT_EQ(fs::exists(dead_sibling), !c.cleared);
  EXPECT_FALSE(lock_registered(registry_, bundle_));
}

const std::string KILLED_WRITER = record_of("this-host", 4242, 7);
const std::string KILLED_WRITER_OF_AN_OLDER_VERSION = record_of("this-host", 4242);
const std::string ANOTHER_PROCESS_OF_ITS_ID = record_of("this-host", 4242, 3);
const std::string ANOTHER_KILLED_WRITER = record_of("this-host", 4243);
const std::string RUNNING_WRITER = record_of("this-host", 77);
const std::string ANOTHER_COMPUTER = record_of("pc-02", 4242);
constexpr auto DONE = Clearing::done;
constexpr auto LOOK_AGAIN = Clearing::look_again;

INSTANTIATE_TEST_SUITE_P(
    Lock, AbandonedBundle,
    ::testing::Values(
        Abandoned{"killed_writer", KILLED_WRITER.c_str(), false, true, DONE},
        Abandoned{"killed_writer_of_an_older_version", KILLED_WRITER_OF_AN_OLDER_VERSION.c_str(),
                  false, true, DONE},
        // Its id was given to a process that runs now (started at 8).
        Abandoned{"killed_writers_id_running_again", KILLED_WRITER.c_str(), false, true, DONE, 5,
                  {100, 77, 4242}},
        Abandoned{"another_process_of_its_id", ANOTHER_PROCESS_OF_ITS_ID.c_str(), false, false,
                  DONE},
        Abandoned{"lock_moved_aside", nullptr, false, true, DONE},
        Abandoned{"bundle_rebuilt", KILLED_WRITER.c_str(), true, true, DONE},
        Abandoned{"bundle_rebuilt_lock_taken_over_since", ANOTHER_KILLED_WRITER.c_str(), true, false, DONE},
        Abandoned{"bundle_rebuilt_writer_running", RUNNING_WRITER.c_str(), true, false, DONE},
        Abandoned{"bundle_rebuilt_another_computer", ANOTHER_COMPUTER.c_str(), true, false, DONE},
        Abandoned{"bundle_rebuilt_no_lock", nullptr, true, false, DONE},
        Abandoned{"bundle_rebuilt_lock_cut_short_long_ago", "", true, false, DONE, 601},
        Abandoned{"taken_over_since", ANOTHER_KILLED_WRITER.c_str(), false, false, DONE},
        Abandoned{"writer_running", RUNNING_WRITER.c_str(), false, false, LOOK_AGAIN},
        Abandoned{"another_computer", ANOTHER_COMPUTER.c_str(), false, false, DONE},
        Abandoned{"no_lock_record", "garbage", false, false, DONE},
        // Created where link(2) is refused and never written: nobody finishes it, and once
        // it is as old as a stale lock it is no peer's rewriting it in place either.
        Abandoned{"lock_cut_short_long_ago", "", false, true, DONE, 601},
        Abandoned{"lock_half_written_long_ago", "{\n  \"v\": 1,\n  \"ho", false, true, DONE, 601},
        Abandoned{"lock_cut_short_lately", "", false, false, LOOK_AGAIN, 5}),
    [](const auto& info) { return std::string(info.param.id); });

// "<bundle>.tmp" is written only by the holder of the bundle's lock: when a lock take
// replaces the record of a process of this computer that runs no more, the temporary is that
// killed writer's and goes at once, not only once it is 600 seconds old. It stays while its
// writer runs, may run on another computer, or is not known.
struct TemporaryWriter {
  const char* id;
  const char* lock;  // the lock file's content; nullptr: no lock file
  bool acquired;
  bool goes;
  std::optional<platform::RunningSet> running = platform::RunningSet{100, 77};
  bool started_since = false;  // 4242 is found running (started at 8) when looked at again
  bool force = false;
  std::int64_t lock_age = 5;
  friend void PrintTo(const TemporaryWriter& c, std::ostream* os) { *os << c.id; }
};

class BundleTemporary : public HostileLock, public ::testing::WithParamInterface<TemporaryWriter> {};

TEST_P(BundleTemporary, GoesAtTheLockTakeWhenItsWriterIsGone) {
  const TemporaryWriter& c = GetParam();
  running_now_ = {100, 77};
  if (c.started_since) running_now_.insert(4242);
  write_file(bundle_, "a bundle");
  if (c.lock) {
    write_file(lock_, c.lock);
    untouched_for(lock_, c.lock_age);
  }
  const fs::path temp = path("site.pcproj.tmp");
  write_file(temp, "half a bundle");
  untouched_for(temp, 5);
  EXPECT_EQ(acquire_lock(registry_, bundle_, c.force, c.running).acquired, c.acquired);
  EXPECT_EQ(fs::exists(temp), !c.goes);
}

const std::string WRITER_4242_RUNNING_SINCE_8 = record_of("this-host", 4242, 8);
const std::string ANOTHER_COMPUTER_LONG_AGO =
    render_holder(Holder{1, "pc-02", "me", 4242, NOW - 3600, NOW - 3600, std::string(APP_VERSION)});

INSTANTIATE_TEST_SUITE_P(
    Lock, BundleTemporary,
    ::testing::Values(
        TemporaryWriter{"killed_writer", KILLED_WRITER.c_str(), true, true},
        TemporaryWriter{"killed_writer_of_an_older_version", KILLED_WRITER_OF_AN_OLDER_VERSION.c_str(), true, true},
        // Process 77 runs, but started later than the writer the record names.
        TemporaryWriter{"writers_id_given_to_another", WRITER_77_STARTED_AT_5.c_str(), true, true},
        TemporaryWriter{"writer_running", RUNNING_WRITER.c_str(), false, false},
        // Missing from the running set, which was taken before it started.
        TemporaryWriter{"writer_started_since", WRITER_4242_RUNNING_SINCE_8.c_str(), false, false,
                        platform::RunningSet{100, 77}, true},
        TemporaryWriter{"running_unknown", KILLED_WRITER.c_str(), false, false, std::nullopt},
        TemporaryWriter{"another_computer", ANOTHER_COMPUTER.c_str(), false, false},
        TemporaryWriter{"another_computer_taken_by_force", ANOTHER_COMPUTER_LONG_AGO.c_str(), true, false,
                        platform::RunningSet{100, 77}, false, true, 3600},
        TemporaryWriter{"no_lock_record", nullptr, true, false},
        TemporaryWriter{"lock_cut_short_long_ago", "", true, false, platform::RunningSet{100, 77}, false, false, 601}),
    [](const auto& info) { return std::string(info.param.id); });

// A sibling of the killed writer that holds no record (its writer was killed between
// creating it and writing it) may as well be another computer's writer's at work: it goes
// by its age, as beside a bundle that exists, and until then the sweep is to look again.
TEST_F(HostileLock, AKilledWritersSiblingWithoutARecordGoesByItsAge) {
  write_file(lock_, KILLED_WRITER);
  const fs::path unjudged = path("site.pcproj.lock.4242-2.tmp");
  write_file(unjudged, "");
  untouched_for(unjudged, 5);
  EXPECT_EQ(clear_abandoned_bundle(registry_, bundle_, 4242, 7, platform::RunningSet{100}),
            Clearing::look_again);
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_TRUE(fs::exists(unjudged));
  untouched_for(unjudged, 601);
  EXPECT_EQ(clear_abandoned_bundle(registry_, bundle_, 4242, 7, platform::RunningSet{100}),
            Clearing::done);
  EXPECT_FALSE(fs::exists(unjudged));
  EXPECT_FALSE(fs::exists(lock_));
}

// A bundle this process holds may be being written here, also when somebody deleted its
// lock file: nothing of it is touched.
TEST_F(HostileLock, AnAbandonedBundleHeldHereIsLeftAlone) {
  ASSERT_TRUE(acquire_lock(registry_, bundle_, false, std::nullopt).acquired);
  fs::remove(lock_);
  write_file(path("site.pcproj.tmp"), "being written");
  EXPECT_EQ(clear_abandoned_bundle(registry_, bundle_, 4242, 7, platform::RunningSet{100}),
            Clearing::look_again);
  EXPECT_TRUE(fs::exists(path("site.pcproj.tmp")));
  EXPECT_TRUE(lock_registered(registry_, bundle_));
  release_lock(registry_, bundle_);
}

}  // namespace
}  // namespace lumivex::lock
