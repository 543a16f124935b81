// The verdict on a lock file, for every kind of holder, age and running set.
#include <gtest/gtest.h>

#include "lock/verdict.hpp"

namespace lumivex::lock {
namespace {

// The clock of each row reads this moment, except the one set before 1970, so ages are written as
// offsets: a heartbeat of NOW - 601 is 601 seconds old.
constexpr std::uint64_t NOW = 1700001000;
constexpr std::uint32_t OWN_PID = 100;
constexpr std::uint32_t OTHER_PID = 200;

struct VerdictCase {
  const char* id;
  LockFileState state;
  std::string content;
  // Unix seconds of the file's last write. The newer of this and the heartbeat sets the age: a
  // heartbeat 700 seconds old with a write 100 seconds ago is fresh, but with one 650 seconds ago
  // it is stale. Rows with 0 here leave the heartbeat alone to decide.
  std::uint64_t modified;
  // An empty {} means the running processes are unknown, which differs from RunningSet{}, a known
  // set with nothing in it: the same record gives unknown_same_host for the first and
  // stale_same_host for the second.
  std::optional<platform::RunningSet> running;
  // Signed, so that a clock before 1970 can be tried: at -5 a heartbeat of 0 lies in the future
  // and must count as fresh, not as a huge age from unsigned wraparound.
  std::int64_t clock;  // Unix seconds the clock reads
  LockVerdict verdict;
  // False for the free and broken verdicts, where no readable record backs the answer.
  bool with_holder;
  // The start time of the process running under each id now, this one's included.
  std::optional<std::uint64_t> running_start = std::nullopt;
  friend void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.id; }
};

// The one heartbeat value fills two neighbouring fields of the holder. Without a start the record
// names its process by id alone, so a running id is enough for self_double; with start 70, a
// process now started at 90 makes it stale.
std::string record(const std::string& host, std::uint32_t pid, std::uint64_t heartbeat,
                   std::uint32_t v = 1, std::optional<std::uint64_t> start = std::nullopt) {
  return render_holder(Holder{v, host, "someone", pid, heartbeat, heartbeat, "1.2.1", start});
}

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, FollowTheHolderTheAgeAndTheRunningSet) {
  const VerdictCase& c = GetParam();
  const std::optional<std::uint64_t> start = c.running_start;
  // The record's user is "someone" and this one is "me", yet rows with this host and id still
  // expect self_owned. The one start value serves both as this process's own and as the answer for
  // whatever id is looked up.
  const LockContext ctx{"PC-01", "me", OWN_PID, platform::fixed_clock(c.clock),
                        [](std::uint32_t) { return true; }, start,
                        [start](std::uint32_t) { return start; }};
  const LockStatus status = judge_lock_file({c.state, c.content, c.modified}, ctx, c.running);
  EXPECT_EQ(verdict_name(status.verdict), verdict_name(c.verdict));
  EXPECT_EQ(status.holder.has_value(), c.with_holder);
  // The guard is needed because a failed EXPECT above does not stop the test, and an empty holder
  // must not be dereferenced. Rendering the parsed holder again must give the file's content
  // exactly, so no field is lost or altered.
  if (status.holder) EXPECT_EQ(render_holder(*status.holder), c.content);
}

const auto N = static_cast<std::int64_t>(NOW);
// Leaves out OWN_PID, so the self_owned rows show that this process is recognised without being in
// the set.
const platform::RunningSet OTHER_RUNS{OTHER_PID, 1};

INSTANTIATE_TEST_SUITE_P(
    Table, Verdicts,
    ::testing::Values(
        VerdictCase{"no_file", LockFileState::missing, "", 0, {}, N, LockVerdict::free, false},
        VerdictCase{"unreadable", LockFileState::unreadable, "", 0, {}, N, LockVerdict::broken,
                    false},
        VerdictCase{"no_record", LockFileState::present, "{}", NOW, {}, N, LockVerdict::broken,
                    false},
        VerdictCase{"version_two", LockFileState::present, record("PC-01", OTHER_PID, NOW, 2),
                    NOW, {}, N, LockVerdict::broken, false},
        VerdictCase{"host_case_differs", LockFileState::present, record("pc-01", OWN_PID, NOW),
                    NOW, {}, N, LockVerdict::remote_fresh, true},
        VerdictCase{"old_heartbeat_recent_write", LockFileState::present,
                    record("PC-02", OTHER_PID, NOW - 700), NOW - 100, {}, N,
                    LockVerdict::remote_fresh, true},
        VerdictCase{"both_old", LockFileState::present, record("PC-02", OTHER_PID, NOW - 700),
                    NOW - 650, {}, N, LockVerdict::remote_stale, true},
        VerdictCase{"age_600", LockFileState::present, record("PC-02", OTHER_PID, NOW - 600), 0,
                    {}, N, LockVerdict::remote_fresh, true},
        VerdictCase{"age_601", LockFileState::present, record("PC-02", OTHER_PID, NOW - 601), 0,
                    {}, N, LockVerdict::remote_stale, true},
        VerdictCase{"heartbeat_in_future", LockFileState::present,
                    record("PC-02", OTHER_PID, NOW + 5000), 0, {}, N, LockVerdict::remote_fresh,
                    true},
        VerdictCase{"clock_before_1970", LockFileState::present, record("PC-02", OTHER_PID, 0), 0,
                    {}, -5, LockVerdict::remote_fresh, true},
        VerdictCase{"this_process", LockFileState::present, record("PC-01", OWN_PID, NOW - 9999),
                    0, OTHER_RUNS, N, LockVerdict::self_owned, true},
        VerdictCase{"other_process_running", LockFileState::present,
                    record("PC-01", OTHER_PID, NOW), NOW, OTHER_RUNS, N, LockVerdict::self_double,
                    true},
        VerdictCase{"other_process_gone", LockFileState::present,
                    record("PC-01", OTHER_PID, NOW), NOW, platform::RunningSet{}, N,
                    LockVerdict::stale_same_host, true},
        VerdictCase{"running_unknown", LockFileState::present, record("PC-01", OTHER_PID, NOW),
                    NOW, std::nullopt, N, LockVerdict::unknown_same_host, true},
        // A record names its process by id and start time: an id given to another process
        // since names a process that has ended.
        VerdictCase{"this_process_started_then", LockFileState::present,
                    record("PC-01", OWN_PID, NOW, 1, 70), NOW, OTHER_RUNS, N,
                    LockVerdict::self_owned, true, 70},
        VerdictCase{"this_processes_id_started_earlier", LockFileState::present,
                    record("PC-01", OWN_PID, NOW, 1, 70), NOW, OTHER_RUNS, N,
                    LockVerdict::stale_same_host, true, 90},
        VerdictCase{"other_process_started_then", LockFileState::present,
                    record("PC-01", OTHER_PID, NOW, 1, 70), NOW, OTHER_RUNS, N,
                    LockVerdict::self_double, true, 70},
        VerdictCase{"other_processes_id_given_to_another", LockFileState::present,
                    record("PC-01", OTHER_PID, NOW, 1, 70), NOW, OTHER_RUNS, N,
                    LockVerdict::stale_same_host, true, 90},
        VerdictCase{"older_versions_record_running", LockFileState::present,
                    record("PC-01", OTHER_PID, NOW), NOW, OTHER_RUNS, N, LockVerdict::self_double,
                    true, 90},
        VerdictCase{"cut_short", LockFileState::present, "{\n  \"v\": 1,", NOW, OTHER_RUNS, N,
                    LockVerdict::broken, false}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace lumivex::lock
