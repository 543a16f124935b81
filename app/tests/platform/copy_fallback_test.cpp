// Saves onto file systems where the kernel will not copy from file to file: sendfile(2)
// answers EINVAL, ENOSYS or EOPNOTSUPP there (some network and FUSE mounts), at once or
// after a part. The bytes are then read and written from where the kernel stopped, and the
// bundle comes out byte for byte as the kernel's copy makes it; any other failure still ends
// the save. The program defines sendfile itself (support/refused_sendfile.hpp), so it stands
// alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

#include "bundle/bundle_writer.hpp"
#include "platform/file.hpp"
#include "support/refused_sendfile.hpp"
#include "support/scratch.hpp"

namespace lumivex::bundle {
namespace {

namespace fs = std::filesystem;
using lumivex::testing::ramp;
using lumivex::testing::read_file;
using lumivex::testing::write_file;

const nlohmann::json PROJECT = {{"classes", nlohmann::json::object()}, {"editLog", nlohmann::json::array()}};
// The COPC is a range of a larger file, as a resave copies it from the old bundle.
constexpr std::uint64_t COPC_AT = 1000;
constexpr std::uint64_t COPC_SIZE = (3 << 20) + 17;
constexpr std::size_t OVERLAY_SIZE = 70001;

struct Refusal {
  const char* id;
  int error;
  long long copied_first;  // bytes the kernel copies before it refuses
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.id; }
};

class KernelCopy : public lumivex::testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    write_file(path("old.pcproj"), ramp(COPC_AT + COPC_SIZE + 500, 3));
    write_file(path("o.ovl"), ramp(OVERLAY_SIZE, 5));
    write_file(path("s.seg"), ramp(40003, 9));
  }
  void TearDown() override {
    lumivex::testing::allow_sendfile();
    Scratch::TearDown();
  }

  // A bundle of every member, written at one fixed time.
  Result<Replaced> save(const fs::path& dest) {
    auto old = platform::open_file(path("old.pcproj"), O_RDONLY);
    auto overlay = platform::open_file(path("o.ovl"), O_RDONLY);
    return write_bundle(dest, PROJECT, ByteSource{old->get(), COPC_AT, COPC_SIZE},
                        MemberSource{ByteSource::whole_file(overlay->get()), OVERLAY_SIZE}, path("s.seg"),
                        platform::fixed_clock(1'700'000'000));
  }

  // Saves as the kernel copies, then where it refuses as r says.
  Result<Replaced> save_both_ways(const Refusal& r) {
    EXPECT_TRUE(save(path("kernel.pcproj")));
    lumivex::testing::refuse_sendfile(r.error, r.copied_first);
    return save(path("refused.pcproj"));
  }
};

class RefusingFileSystem : public KernelCopy, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusingFileSystem, GetsTheBundleByteForByte) {
  auto saved = save_both_ways(GetParam());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(read_file(path("refused.pcproj")) == read_file(path("kernel.pcproj")));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusingFileSystem,
    ::testing::Values(Refusal{"einval_at_once", EINVAL, 0}, Refusal{"enosys_at_once", ENOSYS, 0},
                      Refusal{"eopnotsupp_at_once", EOPNOTSUPP, 0},
                      Refusal{"einval_within_the_copc", EINVAL, 100'003},
                      Refusal{"eopnotsupp_within_the_overlay", EOPNOTSUPP, COPC_SIZE + 5'001}),
    [](const auto& info) { return std::string(info.param.id); });

// A failing disk is no refusal to copy: the save ends, naming the bundle (not its
// temporary), and nothing is left of it.
TEST_F(KernelCopy, FailingWithAnyOtherErrorEndsTheSave) {
  auto saved = save_both_ways(Refusal{"eio", EIO, 0});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "COPC書込失敗: フォルダー「" + dir_.string() +
                               "」に「refused.pcproj」を保存できません（ディスクの読み書きに失敗しました）");
  EXPECT_FALSE(fs::exists(path("refused.pcproj")));
  EXPECT_FALSE(fs::exists(path("refused.pcproj.tmp")));
}

}  // namespace
}  // namespace lumivex::bundle
