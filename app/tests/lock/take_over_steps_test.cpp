// A take-over of a stale lock interrupted before each of its steps (every open, write,
// link, rename and unlink it makes): another instance takes the lock there, or the process
// taking it over is killed there. The calls are intercepted with the linker's --wrap, so
// the lock code is the real one and every interleaving of one step is tried in turn; on a
// file system with hard links, and on one that refuses link(2).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

#include "lock/project_lock.hpp"
#include "platform/identity.hpp"
#include "support/scratch.hpp"

namespace {

// Run before each intercepted call, except the calls it makes itself.
std::function<void()> before_step;
bool in_step = false;
// link(2) fails as on a file system without hard links.
bool links_refused = false;

void step() {
  if (!before_step || in_step) return;
  in_step = true;
  before_step();
  in_step = false;
}

}  // namespace

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_link(const char* from, const char* to);
ssize_t __real_write(int fd, const void* data, size_t n);
int __real_rename(const char* from, const char* to);
int __real_unlink(const char* path);

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  step();
  return __real_open(path, flags, mode);
}
int __wrap_link(const char* from, const char* to) {
  step();
  if (links_refused) {
    errno = EPERM;
    return -1;
  }
  return __real_link(from, to);
}
ssize_t __wrap_write(int fd, const void* data, size_t n) {
  step();
  return __real_write(fd, data, n);
}
int __wrap_rename(const char* from, const char* to) {
  step();
  return __real_rename(from, to);
}
int __wrap_unlink(const char* path) {
  step();
  return __real_unlink(path);
}
}

namespace lumivex::lock {
namespace {

namespace fs = std::filesystem;

// The instances' process ids, beyond any this computer gives: the siblings they write are
// named after the real id of the process they share.
constexpr std::uint32_t TAKER = 5000001;
constexpr std::uint32_t KILLED_TAKER = 5000301;
constexpr std::uint32_t GONE = 4242;
constexpr int KILLED = 77;
const platform::RunningSet RUNNING = [] {
  platform::RunningSet pids;
  for (std::uint32_t pid = TAKER; pid < TAKER + 200; ++pid) pids.insert(pid);
  return pids;
}();

LockContext context(std::uint32_t pid) {
  return LockContext{"this-host", "me", pid, platform::fixed_clock(1700000000),
                     [](std::uint32_t other) {
                       return RUNNING.contains(other) || other == platform::current_pid();
                     }};
}

class LockTakeOverSteps : public lumivex::testing::Scratch,
                          public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    bundle_ = path("site.pcproj");
    lock_ = lock_file_path(bundle_);
    links_refused = GetParam();
  }
  void TearDown() override {
    before_step = nullptr;
    links_refused = false;
    Scratch::TearDown();
  }

  // Nothing beside the bundle.
  void start_free() {
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
  }

  // The lock left by a process of this computer that is gone, and nothing else.
  void start_stale() {
    start_free();
    lumivex::testing::write_file(
        lock_, render_holder(Holder{1, "this-host", "me", GONE, 5, 5, "1.2.1"}));
  }

  std::vector<fs::path> entries() const {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    return names;
  }

  // The entries but lock-file siblings without a record (a writer killed between creating
  // and writing one), which only their age judges: they may be another computer's.
  std::vector<fs::path> judged_entries() const {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".tmp") && !parse_holder(lumivex::testing::read_file(entry.path()))) continue;
      names.push_back(name);
    }
    return names;
  }

  std::uint32_t pid_on_disk() const {
    const auto holder = parse_holder(lumivex::testing::read_file(lock_));
    return holder ? holder->pid : 0;
  }

  fs::path bundle_, lock_;
};

// The fault this guards against: a contender that had judged the stale lock moved a lock
// taken over meanwhile aside; a third instance, finding no lock file, created its own,
// and the moved one could not go back. Both instances believed they held the lock.
TEST_P(LockTakeOverSteps, AnotherInstanceTakingTheLockAtAnyStepLeavesOneHolder) {
  for (int first = 0;; ++first) {
    ASSERT_LT(first, 200) << "the take-over never ended";
    start_stale();
    LockRegistry taker(context(TAKER), std::chrono::hours(1));
    // From step `first` on, a new instance tries to take the lock before every step.
    std::vector<std::unique_ptr<LockRegistry>> others;
    int steps = 0;
    before_step = [&] {
      if (steps++ < first) return;
      const auto pid = static_cast<std::uint32_t>(TAKER + 1 + others.size());
      others.push_back(std::make_unique<LockRegistry>(context(pid), std::chrono::hours(1)));
      (void)acquire_lock(*others.back(), bundle_, false, RUNNING);
    };
    const bool taken = acquire_lock(taker, bundle_, false, RUNNING).acquired;
    before_step = nullptr;

    std::vector<std::uint32_t> holders;
    if (taken) holders.push_back(TAKER);
    for (const auto& other : others)
      if (lock_registered(*other, bundle_)) holders.push_back(other->context().pid);
    ASSERT_EQ(holders.size(), 1u) << "first step " << first << ": " << ::testing::PrintToString(holders);
    EXPECT_EQ(pid_on_disk(), holders[0]) << "first step " << first;
    EXPECT_EQ(entries(), std::vector<fs::path>{lock_.filename()}) << "first step " << first;
    if (steps <= first) break;  // the take-over ended before any other instance came
  }
}

// A process killed at any step of taking a stale lock over, or a free lock, never keeps it
// from the next take, and what it left goes with that take. Without hard links it may
// leave a claim or the lock file cut short: a claim's sibling tells that its claimant is
// gone; a lock file cut short waits until it is as old as a stale lock, as any peer may be
// rewriting its lock file in place.
TEST_P(LockTakeOverSteps, AKillAtAnyStepLeavesALockTheNextTakeGets) {
  struct Start {
    const char* lock;
    std::function<void()> make;
    platform::Clock next_take;  // the clock of the next take
  };
  const Start starts[] = {{"stale", [this] { start_stale(); }, context(TAKER).clock},
                          {"free", [this] { start_free(); },
                           [] { return std::chrono::system_clock::now() + std::chrono::seconds(601); }}};
  for (const Start& start : starts) {
    for (int kill_at = 0;; ++kill_at) {
      ASSERT_LT(kill_at, 200) << start.lock << ": the take never got through";
      start.make();
      const pid_t child = ::fork();
      if (child == 0) {
        int steps = 0;
        before_step = [&] {
          if (steps++ == kill_at) ::_exit(KILLED);
        };
        LockRegistry killed(context(KILLED_TAKER), std::chrono::hours(1));
        ::_exit(acquire_lock(killed, bundle_, false, RUNNING).acquired ? 0 : 1);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 1) << start.lock << " step " << kill_at << ": not taken";

      LockContext next_context = context(TAKER);
      next_context.clock = start.next_take;
      LockRegistry next(next_context, std::chrono::hours(1));
      EXPECT_TRUE(acquire_lock(next, bundle_, false, RUNNING).acquired) << start.lock << " step " << kill_at;
      EXPECT_EQ(pid_on_disk(), TAKER) << start.lock << " step " << kill_at;
      EXPECT_EQ(judged_entries(), std::vector<fs::path>{lock_.filename()}) << start.lock << " step " << kill_at;
      if (WEXITSTATUS(status) == 0) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lock, LockTakeOverSteps, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "no_hard_links" : "hard_links");
                         });

}  // namespace
}  // namespace lumivex::lock
