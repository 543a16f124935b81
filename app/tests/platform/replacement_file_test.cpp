// Whole-file replacement through "<dest>.tmp": committed in one step, or removed.
#include <gtest/gtest.h>

#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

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

// The user chose the destination, not its ".tmp": a folder that takes no new file is told
// as the destination's; only what lies at the ".tmp" itself and cannot go is named so.
TEST_F(Replacement, ACreationFailureNamesTheFileInTheWay) {
  std::filesystem::create_directories(path("d.tmp") / "inside");
  struct Refused {
    const char* id;
    std::filesystem::path dest;
    std::string message;
  };
  const Refused cases[] = {
      {"missing_folder", path("gone") / "d",
       "フォルダー「" + path("gone").string() + "」に「d」を保存できません（ファイルまたはフォルダーがありません）"},
      {"folder_at_the_temporary", path("d"),
       "フォルダー「" + dir_.string() + "」に「d.tmp」を作れません（フォルダーです）"},
  };
  for (const Refused& c : cases) {
    auto file = ReplacementFile::create(c.dest);
    ASSERT_FALSE(file) << c.id;
    EXPECT_EQ(file.error(), c.message) << c.id;
  }
}

// A folder, FIFO, socket or device at the destination stays: the rename would put a file
// in its place (as root, in place of /dev/null).
TEST_F(Replacement, ANonRegularDestinationIsRefusedAndKept) {
  struct Special {
    const char* id;
    std::function<bool(const std::filesystem::path&)> make;  // false: cannot here
    const char* what;  // as the refusal names it
  };
  const Special cases[] = {
      {"folder", [](const auto& p) { return std::filesystem::create_directory(p); }, "フォルダーです"},
      {"fifo", [](const auto& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, "名前付きパイプです"},
      {"device", [](const auto& p) { return ::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0; }, "装置です"},
      {"socket",
       [](const auto& p) {
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         if (p.string().size() >= sizeof addr.sun_path) return false;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
         ::close(fd);
         return bound;
       },
       "ソケットです"},
  };
  for (const Special& c : cases) {
    const std::filesystem::path dest = path(c.id);
    if (!c.make(dest)) continue;
    const auto type = std::filesystem::symlink_status(dest).type();
    auto file = ReplacementFile::create(dest);
    ASSERT_TRUE(file) << c.id;
    ASSERT_TRUE(write_all(file->fd(), "new", 3));
    auto committed = file->commit();
    ASSERT_FALSE(committed) << c.id;
    EXPECT_EQ(committed.error(), "「" + dest.string() + "」は通常のファイルではありません（" + c.what + "）") << c.id;
    EXPECT_EQ(std::filesystem::symlink_status(dest).type(), type) << c.id;
    EXPECT_FALSE(std::filesystem::exists(path(std::string(c.id) + ".tmp"))) << c.id;
  }
}

}  // namespace
}  // namespace lumivex::platform
