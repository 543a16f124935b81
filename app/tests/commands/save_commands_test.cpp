/*
 * Runs the three save commands on bundles in a sandbox and reads the results back through
 * open_project. save_project_bundle builds a bundle from files, save_project_edit replaces the
 * project text, and save_project_with_overlay rebuilds the bundle around the points already in it.
 * All three respect the lock file beside the bundle. Tests that change an existing bundle create
 * it with save_bundle first, which also leaves this process holding the lock.
 */
#include "commands/save_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bundle/zip_reader.hpp"
#include "commands/bundles.hpp"
#include "commands/call.hpp"
#include "commands/locks.hpp"
#include "commands/project_reads.hpp"
#include "platform/file.hpp"

namespace lumivex::commands {
namespace {
namespace fs = std::filesystem;
using testing::call;

class SaveTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  const std::string copc_bytes = testing::copc_file(5) + testing::ramp(50000);
  const fs::path copc = testing::make_file(box.root() / "w.copc.laz", copc_bytes);
  // Built for the COPC's five points; a file for another count would be refused when the bundle is
  // opened.
  const fs::path overlay = testing::make_file(box.root() / "w.ovl", testing::overlay_file(5));
  const fs::path seg = testing::make_file(box.root() / "w.seg", testing::segment_file(5));
  const fs::path bundle = box.root() / "site.pcproj";

  Json opened() { return testing::opened_project(bundle); }
  // Keys in extra replace the defaults whole, so a "project" given there drops the default editLog
  // too. Json's update throws on anything but an object, hence the test before it.
  Answer save_bundle(Json extra = Json::object()) {
    Json args{{"path", bundle.string()}, {"project", Json{{"editLog", Json::array()}}}, {"copc", copc.string()}};
    if (extra.is_object()) args.update(extra);
    return *call("save_project_bundle", args);
  }
};

TEST_F(SaveTest, AFreeBundleIsWrittenAndItsLockTaken) {
  const Answer answer = save_bundle();
  EXPECT_EQ(answer.text, R"({"name":"site.pcproj","ok":true,"output":")" + bundle.string() + "\"}");
  EXPECT_EQ(opened()["project"]["minReaderVersion"], 1);
  const auto record = lock::parse_holder(testing::read_file(bundle.string() + ".lock"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, platform::current_pid());
  EXPECT_EQ(record->host, platform::host_name());
  // Asking again from the same process reports the lock as its own, not as a conflict.
  EXPECT_EQ(Json::parse(call("acquire_project_lock", Json{{"path", bundle.string()}})->text)["verdict"], "self_owned");
}

// An overlay raises the stamp to 2 and a seg op in the edit log to 3, the higher one winning; a
// segment file alone leaves it at 1. The rounds overwrite one bundle, and the second falls from 2
// back to 1, so an earlier save's overlay has no say.
TEST_F(SaveTest, ReaderVersionStamps) {
  const Json seg_log = Json::parse(R"({"editLog":[{"ops":[{"op":"seg"}]}]})");
  struct Case { Json extra; int version; };
  const Case cases[] = {
      {{{"overlay", overlay.string()}}, 2},
      {{{"seg", seg.string()}}, 1},
      {{{"project", seg_log}}, 3},
      {{{"project", seg_log}, {"overlay", overlay.string()}}, 3},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(save_bundle(c.extra).kind, Answer::Kind::json);
    EXPECT_EQ(opened()["project"]["minReaderVersion"], c.version) << c.extra;
  }
  // A project that is no object has no place for the stamp and is saved unchanged.
  ASSERT_EQ(save_bundle({{"project", Json::array({1, 2})}}).kind, Answer::Kind::json);
  EXPECT_EQ(opened()["project"], Json::array({1, 2}));
}

// A lock from another computer still refuses the save after two hours (7200 seconds), and so does
// one that cannot be read. save_project_edit answers with the lock's error although no bundle
// exists, so the guard runs before the bundle is opened.
TEST_F(SaveTest, TheGuardRefusesBundlesOthersHoldAndWritesNothing) {
  struct Case { const char* id; std::function<void()> lock_it; std::string error; };
  const Case cases[] = {
      {"self_double", [&] { testing::write_lock(bundle, testing::other_instance()); }, testing::SELF_DOUBLE},
      {"remote_stale", [&] { testing::write_lock(bundle, testing::holder("far-pc", 7, testing::now_seconds() - 7200)); },
       testing::held_by("someone（far-pc）")},
      {"broken", [&] { testing::make_file(bundle.string() + ".lock", "not a lock"); }, testing::held_by("別のアプリまたは別のPC")},
  };
  for (const Case& c : cases) {
    // Called in each round because the cases share one lock file; written up front, only the last
    // lock would remain.
    c.lock_it();
    EXPECT_EQ(save_bundle().text, c.error) << c.id;
    EXPECT_EQ(call("save_project_edit", Json{{"path", bundle.string()}, {"project", Json::object()}})->text, c.error) << c.id;
    EXPECT_EQ(call("save_project_with_overlay", Json{{"path", bundle.string()}, {"project", Json::object()}})->text, c.error);
    EXPECT_FALSE(fs::exists(bundle)) << c.id;
  }
}

// A save onto a folder or FIFO is refused before it makes a lock or temporary beside it, which
// a save killed at that moment would leave for no sweep to remove.
TEST_F(SaveTest, EverySaveOntoAFolderOrFifoIsRefusedWithNothingBesideIt) {
  const fs::path folder = box.root() / "folder.pcproj", fifo = box.root() / "fifo.pcproj";
  fs::create_directory(folder);
  // Nothing writes to this FIFO, so a save that opened it for reading in the ordinary blocking way
  // would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {folder, fifo}) {
    const Json saves[] = {
        {{"save_project_bundle", {{"path", path.string()}, {"project", Json::object()}, {"copc", copc.string()}}}},
        {{"save_project_edit", {{"path", path.string()}, {"project", Json::object()}}}},
        {{"save_project_with_overlay", {{"path", path.string()}, {"project", Json::object()}}}},
    };
    for (const Json& save : saves) {
      const auto& [command, args] = *save.items().begin();
      const auto answer = call(command, args);
      EXPECT_EQ(answer->kind, Answer::Kind::error) << command << " " << path;
      EXPECT_NE(answer->text.find(path.filename().string()), std::string::npos) << answer->text;
      EXPECT_FALSE(fs::exists(path.string() + ".lock")) << command << " " << path;
      EXPECT_FALSE(fs::exists(path.string() + ".tmp")) << command << " " << path;
    }
  }
}

TEST_F(SaveTest, EditOfAMissingBundleFailsToOpenButKeepsTheLockItTook) {
  auto answer = call("save_project_edit", Json{{"path", bundle.string()}, {"project", Json::object()}});
  EXPECT_EQ(answer->text, "open failed: " + platform::file_error(ENOENT, bundle, platform::FileAction::open));
  EXPECT_TRUE(fs::exists(bundle.string() + ".lock"));
}

// A small edit is written in place: no member moves, so offsets is null and the file keeps its
// size. Text that does not fit, here 5 << 20 = 5242880 bytes of padding, makes the command rebuild
// the bundle and report where the members now lie.
TEST_F(SaveTest, EditInPlaceOrRebuilt) {
  ASSERT_EQ(save_bundle({{"overlay", overlay.string()}}).kind, Answer::Kind::json);
  const auto size = fs::file_size(bundle);
  auto fast = call("save_project_edit", Json{{"path", bundle.string()}, {"project", Json{{"editLog", Json::array()}, {"v", 1}}}});
  EXPECT_EQ(fast->text, R"({"fast":true,"name":"site.pcproj","offsets":null,"ok":true,"output":")" + bundle.string() + "\"}");
  EXPECT_EQ(fs::file_size(bundle), size);
  EXPECT_EQ(opened()["project"]["minReaderVersion"], 2);  // the bundle holds an overlay

  const Json big{{"editLog", Json::array()}, {"pad", std::string(5 << 20, 'x')}};
  const Json slow = Json::parse(call("save_project_edit", Json{{"path", bundle.string()}, {"project", big}})->text);
  EXPECT_EQ(slow["fast"], false);
  const Json reply = opened();
  EXPECT_EQ(slow["offsets"]["copcOffset"], reply["source"]["offset"]);
  EXPECT_EQ(slow["offsets"]["overlay"], reply["overlay"]);
  EXPECT_TRUE(slow["offsets"]["seg"].is_null());
  EXPECT_EQ(reply["project"]["pad"], big["pad"]);
}

TEST_F(SaveTest, WithOverlayKeepsThePointsAndOnlyTheMembersGiven) {
  ASSERT_EQ(save_bundle({{"overlay", overlay.string()}, {"seg", seg.string()}}).kind, Answer::Kind::json);
  // A null overlay and a seg key left out mean the same: the member is dropped from the rebuilt
  // bundle. The points are carried over without being named.
  auto answer = call("save_project_with_overlay", Json{{"path", bundle.string()}, {"project", Json{{"a", 1}}}, {"overlay", nullptr}});
  ASSERT_EQ(answer->kind, Answer::Kind::json) << answer->text;
  const Json reply = opened();
  EXPECT_TRUE(reply["overlay"].is_null());
  EXPECT_TRUE(reply["seg"].is_null());
  // With the overlay gone the stamp is back at 1.
  EXPECT_EQ(reply["project"], (Json{{"a", 1}, {"minReaderVersion", 1}}));
  EXPECT_EQ(testing::member_bytes(bundle, reply["source"]), copc_bytes);
}

// The rebuilt bundle's members move; the reply says where they lie now, as
// save_project_edit's does, so the page need not open the project again to read them.
TEST_F(SaveTest, WithOverlayRepliesWhereTheMembersNowLie) {
  ASSERT_EQ(save_bundle().kind, Answer::Kind::json);
  struct Case { const char* id; Json members; };
  const Case cases[] = {
      {"overlay and pieces", {{"overlay", overlay.string()}, {"seg", seg.string()}}},
      {"pieces only", {{"seg", seg.string()}}},
      {"neither", Json::object()},
  };
  // The rounds build on each other: "pieces only" starts from a bundle with an overlay and
  // "neither" from one with a segment file, so each must also drop what the round before left.
  for (const Case& c : cases) {
    Json args{{"path", bundle.string()}, {"project", Json{{"editLog", Json::array()}}}};
    args.update(c.members);
    const Json saved = Json::parse(call("save_project_with_overlay", args)->text);
    const Json reply = opened();
    EXPECT_EQ(saved, (Json{{"name", "site.pcproj"}, {"ok", true}, {"output", bundle.string()},
                           {"offsets", {{"copcOffset", reply["source"]["offset"]}, {"overlay", reply["overlay"]},
                                        {"seg", reply["seg"]}}}}))
        << c.id;
    // The comparison above would pass if both replies were wrong in the same way; this ties the
    // overlay to what was asked for.
    EXPECT_EQ(reply["overlay"].is_null(), !c.members.contains("overlay")) << c.id;
  }
}

// The name is the last part of the path alone, so the /./ before it must leave no trace.
TEST_F(SaveTest, NameRule) {
  const fs::path folder = box.root() / "dir";
  fs::create_directories(folder);
  auto answer = call("save_project_bundle", Json{{"path", folder.string() + "/./x.pcproj"}, {"project", Json::object()},
                                                 {"copc", copc.string()}});
  EXPECT_EQ(Json::parse(answer->text)["name"], "x.pcproj");
}

}  // namespace
}  // namespace lumivex::commands
