/*
 * Runs the acquire and release commands against lock files planted in a sandbox, and checks both
 * the JSON reply and the file left behind. The fixture ties one bundle path to its lock file, so
 * each test plants a holder or none, calls a command, then reads the file back. The reply names
 * the holder found before the call, so a takeover shows only in the file.
 */
#include "commands/lock_commands.hpp"

#include <gtest/gtest.h>

#include "commands/call.hpp"
#include "commands/locks.hpp"
#include "lock/holder.hpp"
#include "platform/folders.hpp"
#include "runner/sandbox.hpp"

namespace lumivex::commands {
namespace {
namespace fs = std::filesystem;
using testing::call;

class LockCommandsTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  const fs::path bundle = box.root() / "site.pcproj";
  // Built from bundle, which is built from box, so the three members must stay in this order.
  const fs::path lock_path = bundle.string() + ".lock";

  // Without an argument the call carries an explicit null force.
  Json acquire(Json force = nullptr) {
    Json args{{"path", bundle.string()}};
    if (!force.is_discarded()) args["force"] = force;
    return Json::parse(call("acquire_project_lock", args)->text);
  }
  // Null when the file does not parse, so a comparison on a field fails instead of throwing.
  Json written_holder() {
    auto holder = lock::parse_holder(testing::read_file(lock_path));
    return holder ? lock::holder_to_json(*holder) : Json();
  }
};

TEST_F(LockCommandsTest, FreeThenSelfOwned) {
  EXPECT_EQ(acquire(), (Json{{"acquired", true}, {"holder", nullptr}, {"verdict", "free"}}));
  EXPECT_EQ(written_holder()["pid"], platform::current_pid());
  const std::string text = testing::read_file(lock_path);
  for (Json force : {Json(nullptr), Json(false), Json(true)})
    EXPECT_EQ(acquire(force), (Json{{"acquired", true}, {"holder", nullptr}, {"verdict", "self_owned"}}));
  // Acquiring again, with any force, leaves the lock's bytes as they were.
  EXPECT_EQ(testing::read_file(lock_path), text);
}

TEST_F(LockCommandsTest, VerdictsOfOtherHolders) {
  const lock::Holder remote = testing::holder("far-pc", 9, testing::now_seconds() - 60);
  const lock::Holder ended = testing::ended_instance();
  const lock::Holder other = testing::other_instance();
  struct Case { const char* verdict; lock::Holder holder; bool acquired; };
  // The ended process has a current heartbeat and still counts as stale: on the same host the
  // process decides.
  const Case cases[] = {{"remote_fresh", remote, false}, {"stale_same_host", ended, true}, {"self_double", other, false}};
  for (const Case& c : cases) {
    testing::write_lock(bundle, c.holder);
    EXPECT_EQ(acquire(false), (Json{{"acquired", c.acquired}, {"holder", lock::holder_to_json(c.holder)}, {"verdict", c.verdict}}));
    // Removes the lock only where it was acquired; a foreign one stays until the next write_lock
    // replaces it.
    call("release_project_lock", Json{{"path", bundle.string()}});
  }
  testing::write_lock(bundle, remote);
  EXPECT_EQ(acquire(true), (Json{{"acquired", true}, {"holder", lock::holder_to_json(remote)}, {"verdict", "remote_fresh"}}));
  EXPECT_EQ(written_holder()["host"], platform::host_name());
}

TEST_F(LockCommandsTest, BrokenAndUnwritableLocks) {
  testing::write_file(lock_path, "garbage");
  EXPECT_EQ(acquire(), (Json{{"acquired", false}, {"holder", nullptr}, {"verdict", "broken"}}));
  EXPECT_EQ(acquire(true), (Json{{"acquired", true}, {"holder", nullptr}, {"verdict", "broken"}}));
  // The folder does not exist, so no lock can be written: the verdict is free, yet nothing is
  // acquired.
  const fs::path nowhere = box.root() / "missing/site.pcproj";
  EXPECT_EQ(Json::parse(call("acquire_project_lock", Json{{"path", nowhere.string()}})->text),
            (Json{{"acquired", false}, {"holder", nullptr}, {"verdict", "free"}}));
}

TEST_F(LockCommandsTest, ReleaseOnlyGivesBackOwnLocks) {
  const lock::Holder remote = testing::holder("far-pc", 9, testing::now_seconds());
  testing::write_lock(bundle, remote);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("release_project_lock", Json{{"path", bundle.string()}})->text, "null");
  EXPECT_TRUE(fs::exists(lock_path));
  fs::remove(lock_path);
  acquire();
  EXPECT_EQ(call("release_project_lock", Json{{"path", bundle.string()}})->text, "null");
  EXPECT_FALSE(fs::exists(lock_path));
}

}  // namespace
}  // namespace lumivex::commands
