// A bundle whose COPC member is larger than 4 GiB: offsets and lengths past 2^32 go
// through open_project, read_range, save_project_edit and extract_project_copc intact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "commands/bundles.hpp"
#include "commands/call.hpp"
#include "commands/project_reads.hpp"
#include "platform/file.hpp"

namespace lumivex::commands {
namespace {
namespace fs = std::filesystem;
using testing::call;

constexpr std::uint64_t COPC_SIZE = (std::uint64_t{9} << 29) + 12345;  // 4.5 GiB and a bit
// 16-byte marks, one across the 4 GiB boundary; a COPC header comes first (an extraction
// checks it).
const std::uint64_t MARKS[] = {4096, (std::uint64_t{1} << 32) - 8, (std::uint64_t{1} << 32) + 4096, COPC_SIZE - 16};

std::string mark(std::uint64_t at) {
  std::string m = "@" + std::to_string(at);
  m.resize(16, '#');
  return m;
}

TEST(LargeBundle, OffsetsPastFourGibibytes) {
  testing::Sandbox box;
  std::error_code ec;
  if (fs::space(box.root(), ec).available < 3 * COPC_SIZE) GTEST_SKIP() << "not enough free disk space";

  // A sparse COPC file with a mark at each interesting offset.
  const fs::path copc = box.root() / "big.copc.laz";
  {
    auto fd = platform::open_file(copc, O_WRONLY | O_CREAT);
    ASSERT_TRUE(fd.ok());
    ASSERT_EQ(::ftruncate(fd->get(), static_cast<off_t>(COPC_SIZE)), 0);
    const std::string head = testing::copc_file(1);
    ASSERT_TRUE(platform::pwrite_all(fd->get(), head.data(), head.size(), 0).ok());
    for (std::uint64_t at : MARKS) {
      const std::string m = mark(at);
      ASSERT_TRUE(platform::pwrite_all(fd->get(), m.data(), m.size(), at).ok());
    }
  }
  const fs::path bundle = box.root() / "big.pcproj";
  testing::make_bundle(bundle, Json{{"editLog", Json::array()}}, copc);

  const Json opened = testing::opened_project(bundle);
  EXPECT_EQ(opened["source"]["length"], COPC_SIZE);
  const std::uint64_t offset = opened["source"]["offset"];
  for (std::uint64_t at : MARKS) {
    const std::string m = mark(at);
    EXPECT_EQ(testing::range_bytes(bundle, offset + at, offset + at + m.size()), m) << at;
  }

  const auto size = fs::file_size(bundle);
  auto saved = call("save_project_edit", Json{{"path", bundle.string()}, {"project", Json{{"editLog", Json::array()}, {"x", 1}}}});
  EXPECT_EQ(Json::parse(saved->text)["fast"], true) << saved->text;
  EXPECT_EQ(fs::file_size(bundle), size);

  auto extracted = call("extract_project_copc", Json{{"path", bundle.string()}});
  ASSERT_EQ(extracted->kind, Answer::Kind::json) << extracted->text;
  const std::string path = Json::parse(extracted->text);
  fs::remove(copc);
  EXPECT_EQ(fs::file_size(path), COPC_SIZE);
  auto fd = platform::open_file(path, O_RDONLY);
  for (std::uint64_t at : MARKS) {
    std::string got(16, '\0');
    ASSERT_TRUE(platform::pread_exact(fd->get(), got.data(), got.size(), at).ok());
    EXPECT_EQ(got, mark(at)) << at;
  }
  fs::remove(path);
}

}  // namespace
}  // namespace lumivex::commands
