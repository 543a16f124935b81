// The lock file beside the bundle: its name, replacement through a sibling, exclusive
// creation, and reading it back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lock/lock_file.hpp"
#include "support/scratch.hpp"

namespace lumivex::lock {
namespace {

using lumivex::testing::read_file;
using lumivex::testing::write_file;

// Exercises the lock-file functions directly on a scratch folder, without a registry, using one
// fixed record as the holder written and read back.
const Holder HOLDER{1, "host-a", "user-a", 11, 1700000000, 1700000000, "1.2.1"};

class LockFile : public lumivex::testing::Scratch {
 protected:
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                  std::filesystem::directory_iterator()));
  }
};

// The suffix goes after the existing extension instead of replacing it, so "a.pcproj" and "a" in
// one folder get different lock files.
TEST_F(LockFile, PathIsThePlainAppend) {
  EXPECT_EQ(lock_file_path("/data/a.pcproj"), "/data/a.pcproj.lock");
  EXPECT_EQ(lock_file_path("/data/a"), "/data/a.lock");
}

TEST_F(LockFile, WriteReplacesTheWholeRecordAndLeavesNoSibling) {
  const auto lock = path("a.pcproj.lock");
  // The old content is longer than a record, so a write that did not drop the old bytes would
  // leave a tail of x behind.
  write_file(lock, std::string(5000, 'x'));
  ASSERT_TRUE(write_lock_file(lock, HOLDER));
  EXPECT_EQ(read_file(lock), render_holder(HOLDER));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(LockFile, CreationIsExclusive) {
  const auto lock = path("a.pcproj.lock");
  auto first = create_lock_file(lock, HOLDER);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  Holder other = HOLDER;
  other.pid = 12;
  // A file already there is a successful call with the value false, not an error, and the first
  // holder's record stays.
  auto second = create_lock_file(lock, other);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(lock), render_holder(HOLDER));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(LockFile, WriteIntoAMissingFolderFailsWithTheMessage) {
  auto written = write_lock_file(path("none/a.lock"), HOLDER);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("ロックファイルを作成できません: ")) << written.error();
}

TEST_F(LockFile, ReadTellsMissingUnreadableAndPresent) {
  EXPECT_EQ(read_lock_file(path("a.lock")).state, LockFileState::missing);
  // A missing folder also reads as a missing lock file, although writing there is an error.
  EXPECT_EQ(read_lock_file(path("none/a.lock")).state, LockFileState::missing);
  // No lock file can have a name the file system cannot hold.
  EXPECT_EQ(read_lock_file(path(std::string(300, 'y') + ".lock")).state, LockFileState::missing);
  // A folder under the lock's name exists but has no content to read, so it must not pass for a
  // free lock.
  std::filesystem::create_directory(path("dir.lock"));
  EXPECT_EQ(read_lock_file(path("dir.lock")).state, LockFileState::unreadable);
  ASSERT_TRUE(write_lock_file(path("a.lock"), HOLDER));
  const LockFileRead read = read_lock_file(path("a.lock"));
  EXPECT_EQ(read.state, LockFileState::present);
  EXPECT_EQ(parse_holder(read.content), HOLDER);
  struct stat st {};
  ::stat(path("a.lock").c_str(), &st);
  // The modification time is kept in whole seconds; the fraction is dropped.
  EXPECT_EQ(read.modified, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
}

}  // namespace
}  // namespace lumivex::lock
