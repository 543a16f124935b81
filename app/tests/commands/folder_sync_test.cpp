// Saves whose folder cannot be synced (after the rename, or after an in-place save's journal):
// the new document is in the bundle and opens, so each save says it saved, and what it could not
// make sure of, and replies where the bundle's members now lie. The fsync of folders is intercepted at
// link time, so this program stands alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sys/stat.h>

#include "commands/bundles.hpp"
#include "commands/call.hpp"
#include "commands/project_reads.hpp"

namespace {

std::atomic<bool> folders_fail{false};

}  // namespace

extern "C" {
int __real_fsync(int fd);

int __wrap_fsync(int fd) {
  struct stat st {};
  if (folders_fail && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}
}

namespace lumivex::commands {
namespace {
namespace fs = std::filesystem;
using testing::call;

// What a save renamed into place risks, its folder not synced: the directory entry may be lost.
constexpr const char* RENAME_RISK = "電源が切れると、保存する前のファイルに戻ることがあります";
// What a save in place risks there: a journal whose directory entry may be lost.
constexpr const char* IN_PLACE_RISK = "このフォルダーでは、保存の途中で電源が切れると、プロジェクトが壊れることがあります";

// What a reply says of a bundle in place whose folder could not be synced, and the risk.
std::string unsynced(const fs::path& bundle, const char* risk = RENAME_RISK) {
  return "「" + bundle.string() + "」を保存しましたが、フォルダー「" + bundle.parent_path().string() +
         "」の変更をディスクに書き込めませんでした（ディスクの読み書きに失敗しました）。" + risk;
}

struct SaveCase {
  const char* id;
  const char* command;
  Json args;  // beside "path"; "{copc}", "{overlay}" stand for the fixtures' paths
  bool offsets;  // whether the reply says where the members lie (the bundle is rebuilt in place)
  const char* risk = RENAME_RISK;
  friend void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.id; }
};

class UnsyncedFolder : public ::testing::TestWithParam<SaveCase> {
 protected:
  testing::Sandbox box;
  const fs::path copc = testing::make_file(box.root() / "w.copc.laz", testing::copc_file(5) + testing::ramp(5000));
  const fs::path overlay = testing::make_file(box.root() / "w.ovl", testing::overlay_file(5));
  const fs::path bundle = box.root() / "site.pcproj";

  void TearDown() override { folders_fail = false; }

  Json with_paths(Json args) const {
    for (auto& [key, value] : args.items()) {
      if (value == "{copc}") value = copc.string();
      if (value == "{overlay}") value = overlay.string();
    }
    args["path"] = bundle.string();
    return args;
  }
};

TEST_P(UnsyncedFolder, SaysTheBundleIsSavedAndWhereItsMembersLie) {
  const SaveCase& c = GetParam();
  ASSERT_EQ(call("save_project_bundle", Json{{"path", bundle.string()}, {"project", Json::object()},
                                             {"copc", copc.string()}})
                ->kind,
            Answer::Kind::json);
  folders_fail = true;
  const auto answer = call(c.command, with_paths(c.args));
  folders_fail = false;
  ASSERT_EQ(answer->kind, Answer::Kind::json) << answer->text;
  const Json reply = Json::parse(answer->text);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["warning"], unsynced(bundle, c.risk));
  EXPECT_FALSE(fs::exists(bundle.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(bundle.string() + ".journal"));
  const Json opened = testing::opened_project(bundle);
  EXPECT_EQ(opened["project"]["saved"], true);
  if (c.offsets) {
    EXPECT_EQ(reply["offsets"]["copcOffset"], opened["source"]["offset"]);
    EXPECT_EQ(reply["offsets"]["overlay"], opened["overlay"]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Saves, UnsyncedFolder,
    ::testing::Values(
        SaveCase{"save_as", "save_project_bundle", Json{{"project", {{"saved", true}}}, {"copc", "{copc}"}}, false},
        SaveCase{"with_overlay", "save_project_with_overlay",
                 Json{{"project", {{"saved", true}}}, {"overlay", "{overlay}"}}, true},
        // The document written into the bundle through its journal, which stands once written:
        // the save goes on, and says it saved.
        SaveCase{"edit_in_place", "save_project_edit", Json{{"project", {{"saved", true}}}}, false, IN_PLACE_RISK},
        // A document past the member's room: the bundle is rebuilt.
        SaveCase{"edit_rebuilt", "save_project_edit",
                 Json{{"project", {{"saved", true}, {"pad", std::string(5 << 20, 'x')}}}}, true}),
    [](const auto& info) { return std::string(info.param.id); });

// An import writes its bundle as a save-as does: saved, and said so, with the warning.
TEST(UnsyncedFolderImport, SaysTheProjectIsMadeAndWhatIsNotSure) {
  testing::Sandbox box;
  const fs::path input = testing::make_file(box.root() / "scan.copc.laz", testing::copc_file(9) + testing::ramp(5000));
  const fs::path project = box.root() / "scan.pcproj";
  box.plan({{"stdout", R"({"ok":true,"points":9})" "\n"}});  // the tool's reading of the copy
  folders_fail = true;
  const auto answer = call("run_import", Json{{"inputs", {input.string()}}, {"projectPath", project.string()}});
  folders_fail = false;
  ASSERT_EQ(answer->kind, Answer::Kind::json) << answer->text;
  const Json reply = Json::parse(answer->text);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["warning"], unsynced(project));
  EXPECT_TRUE(testing::member_bytes(project, testing::opened_project(project)["source"]) == testing::read_file(input));
}

}  // namespace
}  // namespace lumivex::commands
