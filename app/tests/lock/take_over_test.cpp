// Taking over a stale lock: only the record that was judged is replaced, only by the
// instance whose claim was created, and only once its holder is found not running.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

#include "lock/lock_file.hpp"
#include "lock/take_over.hpp"
#include "support/scratch.hpp"

namespace lumivex::lock {
namespace {

namespace fs = std::filesystem;
using lumivex::testing::read_file;
using lumivex::testing::write_file;

constexpr std::int64_t NOW = 1700000000;
const Holder JUDGED{1, "host-a", "user-a", 5, NOW - 900, NOW - 900, "1.2.1"};
const Holder MINE{1, "host-a", "user-a", 6, NOW, NOW, "1.2.1"};

// The start time of every process running now.
constexpr std::uint64_t RUNNING_START = 2000;

Holder of_process(const std::string& host, std::uint32_t pid,
                  std::optional<std::uint64_t> start = std::nullopt) {
  return Holder{1, host, "user-b", pid, NOW, NOW, "1.2.1", start};
}

class LockTakeOver : public lumivex::testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    lock_ = path("a.pcproj.lock");
  }

  Result<TakeOver> take_over() {
    const LockContext ctx{"host-a", "user-a", MINE.pid, platform::fixed_clock(NOW),
                          [this](std::uint32_t pid) { return running_.contains(pid); },
                          std::nullopt,
                          [this](std::uint32_t pid) -> std::optional<std::uint64_t> {
                            if (!running_.contains(pid)) return std::nullopt;
                            return RUNNING_START;
                          }};
    return take_over_lock_file(lock_, JUDGED, MINE, ctx);
  }

  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path lock_;
  platform::RunningSet running_;  // the processes found running now
};

TEST_F(LockTakeOver, ReplacesOnlyTheRecordThatWasJudged) {
  // Someone replaced the judged record meanwhile: theirs stays.
  const Holder newer = of_process("host-a", 7);
  ASSERT_TRUE(write_lock_file(lock_, newer));
  auto lost = take_over();
  ASSERT_TRUE(lost) << lost.error();
  EXPECT_EQ(lost->end, TakeOverEnd::changed);
  EXPECT_EQ(read_file(lock_), render_holder(newer));
  // The judged record is still there: it is replaced.
  ASSERT_TRUE(write_lock_file(lock_, JUDGED));
  auto won = take_over();
  ASSERT_TRUE(won) << won.error();
  EXPECT_EQ(won->end, TakeOverEnd::taken);
  EXPECT_EQ(read_file(lock_), render_holder(MINE));
  // Gone meanwhile: nothing is created.
  fs::remove(lock_);
  auto gone = take_over();
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->end, TakeOverEnd::changed);
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_EQ(entries(), 0u);
}

// A lock file cut short (no judged record) is replaced only while it still is, nobody is
// at work on it, and it is as old as a stale lock.
TEST_F(LockTakeOver, ReplacesARecordCutShortOnlyWhileNobodyWillFinishIt) {
  const LockContext ctx{"host-a", "user-a", MINE.pid, platform::fixed_clock(NOW),
                        [this](std::uint32_t pid) { return running_.contains(pid); }};
  const auto untouched_for = [this](std::int64_t seconds) {
    const timespec times[2] = {{NOW - seconds, 0}, {NOW - seconds, 0}};
    ::utimensat(AT_FDCWD, lock_.c_str(), times, 0);
  };
  const fs::path sibling = lock_.string() + ".77-0.tmp";
  struct Case {
    const char* id;
    const char* content;
    std::int64_t age;
    bool writer_at_work;
    TakeOverEnd end;
  };
  const Case cases[] = {
      {"cut_short_long_ago", "", 601, false, TakeOverEnd::taken},
      {"half_written_long_ago", "{\n  \"v\": 1,", 601, false, TakeOverEnd::taken},
      {"cut_short_lately", "", 600, false, TakeOverEnd::changed},
      {"writer_at_work", "", 601, true, TakeOverEnd::changed},
      {"whole_since", nullptr, 601, false, TakeOverEnd::changed},
  };
  for (const Case& c : cases) {
    write_file(lock_, c.content ? c.content : render_holder(JUDGED));
    untouched_for(c.age);
    running_ = {};
    if (c.writer_at_work) {
      write_file(sibling, render_holder(of_process("host-a", 77)));
      running_ = {77};
    }
    auto over = take_over_lock_file(lock_, std::nullopt, MINE, ctx);
    ASSERT_TRUE(over) << c.id << ": " << over.error();
    EXPECT_EQ(over->end, c.end) << c.id;
    EXPECT_EQ(read_file(lock_) == render_holder(MINE), c.end == TakeOverEnd::taken) << c.id;
    fs::remove(sibling);
    EXPECT_EQ(entries(), 1u) << c.id;
  }
}

// What the take-over finds besides the judged record: a claim of another instance
// (claim 0, untouched for `age` seconds), a writer's sibling of the lock file, and the
// processes running now.
struct Found {
  const char* id;
  std::function<void(const fs::path& claim)> plant;  // nullptr: no claim
  std::int64_t age;
  platform::RunningSet running;
  TakeOverEnd end;
  std::optional<Holder> holder;  // of a lost take-over
  std::optional<Holder> sibling = std::nullopt;  // "<lock>.<its pid>-0.tmp" holding it
  friend void PrintTo(const Found& c, std::ostream* os) { *os << c.id; }
};

class WhatTheTakeOverFinds : public LockTakeOver, public ::testing::WithParamInterface<Found> {};

TEST_P(WhatTheTakeOverFinds, DecidesWhetherThisInstanceTakesTheLock) {
  const Found& c = GetParam();
  ASSERT_TRUE(write_lock_file(lock_, JUDGED));
  const fs::path claim = claim_path(lock_, 0);
  if (c.plant) {
    c.plant(claim);
    const timespec touched[2] = {{NOW - c.age, 0}, {NOW - c.age, 0}};
    ::utimensat(AT_FDCWD, claim.c_str(), touched, AT_SYMLINK_NOFOLLOW);
  }
  if (c.sibling)
    write_file(lock_.string() + "." + std::to_string(c.sibling->pid) + "-0.tmp", render_holder(*c.sibling));
  running_ = c.running;
  const std::size_t before = entries();
  auto over = take_over();
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->end, c.end);
  EXPECT_EQ(over->holder, c.holder);
  EXPECT_EQ(read_file(lock_), render_holder(c.end == TakeOverEnd::taken ? MINE : JUDGED));
  // What another instance left stays for the sweep of the lock take; this one's claim goes.
  EXPECT_EQ(fs::exists(fs::symlink_status(claim)), c.plant != nullptr);
  EXPECT_EQ(entries(), before);
}

void record_of(const fs::path& claim, const Holder& claimant) {
  write_file(claim, render_holder(claimant));
}

INSTANTIATE_TEST_SUITE_P(
    Lock, WhatTheTakeOverFinds,
    ::testing::Values(
        Found{"nothing", nullptr, 0, {}, TakeOverEnd::taken, std::nullopt},
        // Judged by a running set taken before the file was read: it started since.
        Found{"holder_running", nullptr, 0, {5}, TakeOverEnd::held, JUDGED},
        Found{"claimant_running",
              [](const fs::path& claim) { record_of(claim, of_process("host-a", 77)); }, 5, {77},
              TakeOverEnd::held, of_process("host-a", 77)},
        // A claimant that is still taking the lock over keeps its claim however long.
        Found{"claimant_running_for_long",
              [](const fs::path& claim) { record_of(claim, of_process("host-a", 77)); }, 3600,
              {77}, TakeOverEnd::held, of_process("host-a", 77)},
        // Killed between its claim and its take: the next claim is taken.
        Found{"claimant_gone",
              [](const fs::path& claim) { record_of(claim, of_process("host-a", 77)); }, 5, {},
              TakeOverEnd::taken, std::nullopt},
        // Killed after it started: a process that runs now under its id started later.
        Found{"claimant_id_given_to_another",
              [](const fs::path& claim) { record_of(claim, of_process("host-a", 77, 1500)); }, 5,
              {77}, TakeOverEnd::taken, std::nullopt},
        Found{"claimant_started_then",
              [](const fs::path& claim) { record_of(claim, of_process("host-a", 77, RUNNING_START)); },
              5, {77}, TakeOverEnd::held, of_process("host-a", 77, RUNNING_START)},
        // A claim of an older version names no start time: its process id alone tells.
        Found{"claimant_of_an_older_version_id_running",
              [](const fs::path& claim) { record_of(claim, of_process("host-a", 77)); }, 5, {77},
              TakeOverEnd::held, of_process("host-a", 77)},
        // Created where link(2) is refused: its claimant's sibling holds the whole record
        // until the claim does.
        Found{"claim_being_written", [](const fs::path& claim) { write_file(claim, ""); }, 5, {77},
              TakeOverEnd::held, std::nullopt, of_process("host-a", 77, RUNNING_START)},
        Found{"claim_being_written_on_another_computer",
              [](const fs::path& claim) { write_file(claim, ""); }, 5, {}, TakeOverEnd::held,
              std::nullopt, of_process("host-b", 77)},
        // Its claimant was killed before it wrote its record.
        Found{"claim_cut_short", [](const fs::path& claim) { write_file(claim, ""); }, 5, {},
              TakeOverEnd::taken, std::nullopt},
        Found{"claim_cut_short_beside_a_killed_writers_sibling",
              [](const fs::path& claim) { write_file(claim, "{\n  \"v\": 1"); }, 5, {},
              TakeOverEnd::taken, std::nullopt, of_process("host-a", 78)},
        Found{"claim_cut_short_long_ago",
              [](const fs::path& claim) { write_file(claim, "{\"v\": 1, \"ho"); }, 601, {},
              TakeOverEnd::taken, std::nullopt},
        Found{"claim_of_another_computer",
              [](const fs::path& claim) { record_of(claim, of_process("host-b", 77)); }, 5, {},
              TakeOverEnd::held, of_process("host-b", 77)},
        // No instance claims with a folder.
        Found{"folder", [](const fs::path& claim) { fs::create_directory(claim); }, 5, {},
              TakeOverEnd::taken, std::nullopt}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace lumivex::lock
