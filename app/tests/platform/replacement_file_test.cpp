// Whole-file replacement through "<dest>.tmp": committed in one step, or removed.
#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "platform/replacement_file.hpp"
#include "support/scratch.hpp"

namespace lumivex::platform {
namespace {

using lumivex::testing::read_file;
using lumivex::testing::write_file;

class Replacement : public lumivex::testing::Scratch {};

TEST_F(Replacement, CommitReplacesTheDestinationWhole) {
  write_file(path("d"), "old content");
  auto file = ReplacementFile::create(path("d"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->temp_path(), path("d.tmp"));
  ASSERT_TRUE(write_all(file->fd(), "new", 3));
  EXPECT_EQ(read_file(path("d")), "old content");
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(path("d")), "new");
  EXPECT_FALSE(std::filesystem::exists(path("d.tmp")));
}

TEST_F(Replacement, DroppedReplacementRemovesItsTempFile) {
  write_file(path("d"), "old content");
  {
    auto file = ReplacementFile::create(path("d"));
    ASSERT_TRUE(write_all(file->fd(), "partial", 7));
  }
  EXPECT_FALSE(std::filesystem::exists(path("d.tmp")));
  EXPECT_EQ(read_file(path("d")), "old content");
}

TEST_F(Replacement, CreateEmptiesAnOldTempFile) {
  write_file(path("d.tmp"), "left over from a crash");
  auto file = ReplacementFile::create(path("d"));
  ASSERT_TRUE(write_all(file->fd(), "x", 1));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(path("d")), "x");
}

}  // namespace
}  // namespace lumivex::platform
