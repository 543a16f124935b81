// Failures of system calls as a user reads them: Japanese, naming the file, and a full
// disk said to be full with its folder, also where the file system answered a write with
// EIO and has no room left.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>

#include "platform/error_text.hpp"
#include "platform/file.hpp"
#include "support/scratch.hpp"

namespace lumivex::platform {
namespace {

struct Said {
  const char* id;
  int err;
  const char* path;  // "@" stands for the scratch folder, which has room
  FileAction action;
  const char* text;  // with "@" for the scratch folder
  friend void PrintTo(const Said& c, std::ostream* os) { *os << c.id; }
};

class FileErrorText : public lumivex::testing::Scratch, public ::testing::WithParamInterface<Said> {
 protected:
  std::string filled(const char* text) const {
    std::string s = text;
    for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir_.string());
    return s;
  }
};

TEST_P(FileErrorText, SaysWhatWhereAndWhy) {
  const Said& c = GetParam();
  EXPECT_EQ(file_error(c.err, filled(c.path), c.action), filled(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, FileErrorText,
    ::testing::Values(
        Said{"read_only_folder", EROFS, "@/site.pcproj.tmp", FileAction::create,
             "フォルダー「@」に「site.pcproj.tmp」を作れません（読み取り専用の場所です）"},
        Said{"saving_into_a_read_only_folder", EROFS, "@/site.pcproj", FileAction::save,
             "フォルダー「@」に「site.pcproj」を保存できません（読み取り専用の場所です）"},
        Said{"missing_file", ENOENT, "@/site.pcproj", FileAction::open,
             "「@/site.pcproj」を開けません（ファイルまたはフォルダーがありません）"},
        Said{"no_space", ENOSPC, "@/data.copc.laz", FileAction::write, "ディスクがいっぱいです（フォルダー「@」）"},
        Said{"quota", EDQUOT, "@/data.copc.laz", FileAction::create, "ディスクがいっぱいです（フォルダー「@」）"},
        // procfs has no room at all, as a full disk has none.
        Said{"eio_on_a_file_system_without_room", EIO, "/proc/x", FileAction::write,
             "ディスクがいっぱいです（フォルダー「/proc」）"},
        Said{"eio_with_room", EIO, "@/data.copc.laz", FileAction::write,
             "「@/data.copc.laz」に書き込めません（ディスクの読み書きに失敗しました）"},
        Said{"eio_reading", EIO, "/proc/x", FileAction::read, "「/proc/x」を読めません（ディスクの読み書きに失敗しました）"},
        Said{"unknown_error", 200, "@/x", FileAction::inspect, "「@/x」を調べられません（システムのエラーです（番号 200））"}),
    [](const auto& info) { return std::string(info.param.id); });

class FdErrorText : public lumivex::testing::Scratch {};

TEST_F(FdErrorText, NamesTheFileOfTheDescriptor) {
  auto fd = open_file(path("out.las"), O_WRONLY | O_CREAT);
  ASSERT_TRUE(fd);
  EXPECT_EQ(fd_error(ENOSPC, fd->get(), FileAction::write), "ディスクがいっぱいです（フォルダー「" + dir_.string() + "」）");
  EXPECT_EQ(fd_error(EBADF, -1, FileAction::write), "システムのエラーです（番号 9）");
}

// A read past the end names the file it could not finish.
TEST_F(FdErrorText, AShortReadNamesTheFile) {
  auto fd = open_file(path("short.pcproj"), O_RDWR | O_CREAT);
  ASSERT_TRUE(write_all(fd->get(), "PK", 2));
  char bytes[4];
  EXPECT_EQ(pread_exact(fd->get(), bytes, sizeof bytes, 0).error(), "「" + path("short.pcproj").string() + "」が途中で終わっています");
}

TEST(ErrorText, NoSystemWordingOrNumberForTheCommonErrors) {
  for (int err : {ENOENT, ENOTDIR, EACCES, EPERM, EROFS, ENOSPC, EDQUOT, EIO, EEXIST, EISDIR, ENAMETOOLONG,
                  ELOOP, EMFILE, ENOMEM, EFBIG, EXDEV, EBUSY, ENOTEMPTY, EAGAIN, EINVAL}) {
    const std::string text = error_text(err);
    EXPECT_EQ(text.find_first_of("0123456789"), std::string::npos) << err << ": " << text;
    EXPECT_EQ(text.find("error"), std::string::npos) << err << ": " << text;
  }
}

// A write past the file-size limit says the limit the user can change: the session's with
// its size where one is set, else the file system's. The soft limit is lowered within the
// hard one, and put back.
TEST(ErrorText, AFileTooLargeSaysWhichLimit) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const struct {
    rlim_t soft;
    const char* text;
  } cases[] = {
      {1 << 20, "このセッションのファイルサイズの上限 1 MiB を超えます"},
      {1536 << 10, "このセッションのファイルサイズの上限 1536 KiB を超えます"},
      {1000, "このセッションのファイルサイズの上限 1000 B を超えます"},
      {RLIM_INFINITY, "ファイルシステムが扱えるファイルの大きさを超えます"},
  };
  for (const auto& c : cases) {
    if (c.soft > before.rlim_max) continue;
    const struct rlimit limit {c.soft, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string said = error_text(EFBIG);
    const std::string named = file_error(EFBIG, "/data/site.pcproj", FileAction::save);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(said, c.text);
    EXPECT_EQ(named, std::string("フォルダー「/data」に「site.pcproj」を保存できません（") + c.text + "）");
  }
}

}  // namespace
}  // namespace lumivex::platform
