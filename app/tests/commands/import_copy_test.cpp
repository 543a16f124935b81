// The copy of a single COPC input onto file systems where the kernel will not copy from file
// to file: sendfile(2) answers EINVAL, ENOSYS or EOPNOTSUPP there (some network and FUSE
// mounts), at once or after a part. The import copies as the bundle does, reading and writing
// from where the kernel stopped, and both its working copy and the project's points are the
// input byte for byte. The program defines sendfile itself (support/refused_sendfile.hpp),
// so it stands alone.
#include <gtest/gtest.h>

#include "commands/bundles.hpp"
#include "commands/call.hpp"
#include "commands/project_reads.hpp"
#include "support/refused_sendfile.hpp"

namespace lumivex::commands {
namespace {
namespace fs = std::filesystem;

struct Refusal {
  const char* id;
  int error;
  long long copied_first;  // bytes the kernel copies before it refuses
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.id; }
};

class RefusedKernelCopy : public ::testing::TestWithParam<Refusal> {
 protected:
  void TearDown() override { testing::allow_sendfile(); }
  testing::Sandbox box;
};

TEST_P(RefusedKernelCopy, ImportsTheInputByteForByte) {
  const std::string points = testing::copc_file(9) + testing::ramp(3 << 20, 5);
  const fs::path input = testing::make_file(box.root() / "scan.copc.laz", points);
  const fs::path project = box.root() / "scan.pcproj";
  box.plan({{"stdout", R"({"ok":true,"points":9})" "\n"}});  // the tool's reading of the copy
  testing::refuse_sendfile(GetParam().error, GetParam().copied_first);
  const auto answer = testing::call("run_import", Json{{"inputs", {input.string()}}, {"projectPath", project.string()}});
  testing::allow_sendfile();
  ASSERT_EQ(answer->kind, Answer::Kind::json) << answer->text;
  EXPECT_TRUE(testing::read_file(Json::parse(answer->text)["copc"].get<std::string>()) == points);
  EXPECT_TRUE(testing::member_bytes(project, testing::opened_project(project)["source"]) == points);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedKernelCopy,
    ::testing::Values(Refusal{"eopnotsupp_at_once", EOPNOTSUPP, 0}, Refusal{"einval_at_once", EINVAL, 0},
                      Refusal{"enosys_at_once", ENOSYS, 0}, Refusal{"eopnotsupp_within_the_copy", EOPNOTSUPP, 100'003}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace lumivex::commands
