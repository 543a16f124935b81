// Damaged and hostile input through the command surface, as the page or the driver
// sends it: every case ends in a clear message, and nothing in the user's folder is
// written or lost (lock files aside, which a save takes before it writes).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle/zip_format.hpp"
#include "commands/bundles.hpp"
#include "commands/call.hpp"
#include "commands/project_reads.hpp"
#include "platform/folders.hpp"

namespace lumivex::commands {
namespace {
namespace fs = std::filesystem;
using testing::call;

// What a folder holds: each entry's type and bytes (links by their target), lock files
// and the cache folder left out.
std::map<std::string, std::string> contents(const fs::path& root) {
  // Maps each relative path to a description of the entry. Comparing two such maps shows files
  // that were added, removed or changed, and entries that turned into another type.
  std::map<std::string, std::string> seen;
  // The loop keeps the iterator itself because skipping a folder's contents is a call on the
  // iterator, which a range-based loop would hide.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string rel = fs::relative(p, root).string();
    // This matches by prefix from the sandbox's root, so anything there whose name begins with
    // `cache` is skipped, not just the folder. A case must not plant a file under such a name if
    // its survival is to be checked.
    if (rel.starts_with("cache")) {
      it.disable_recursion_pending();
      continue;
    }
    if (rel.ends_with(".lock")) continue;
    // The entry itself is examined, not what it leads to. That lets a link be recorded by its
    // target, and a pipe by its type: opening a pipe to read it would block.
    const auto status = it->symlink_status();
    if (fs::is_symlink(status))
      seen[rel] = "link " + fs::read_symlink(p).string();
    else if (fs::is_regular_file(status))
      seen[rel] = testing::read_file(p);
    else
      seen[rel] = "type " + std::to_string(static_cast<int>(status.type()));
  }
  return seen;
}

// For example, a depth of 3 gives `[[[]]]`, so the text is twice as long as the depth.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A document that parses (500 levels) but whose indented text passes 64 MiB.
Json wide_and_deep() {
  // The innermost array holds 70001 zeros at level 500. Written compactly this is about 141 KB,
  // but with two spaces of indentation per level each zero takes a line of about 1003 bytes. That
  // makes roughly 70.2 million bytes, past 64 MiB (67108864). The 500 levels stay under the limit
  // of 512, so it is the size that gets refused and not the nesting.
  std::string text = std::string(500, '[') + "0";
  for (int i = 0; i < 70000; ++i) text += ",0";
  text += std::string(500, ']');
  return *parse_json(text);
}

// Bundles the sandbox with the paths the cases share, so that the parameterised fixture and the
// standalone tests below can both use it.
struct Sandboxed {
  testing::Sandbox box;
  fs::path root() const { return box.root(); }
  // Gives the path alone. The bundle exists once a test has made it.
  fs::path bundle() const { return box.root() / "site.pcproj"; }
  // The pipe is made on first use, so it appears just in the sandboxes of cases that ask for it.
  // Later calls find it there and return the same path.
  fs::path fifo() const {
    const fs::path p = box.root() / "pipe";
    if (!fs::exists(p)) ::mkfifo(p.c_str(), 0644);
    return p;
  }
};

// One bad call and the message it must end in. The arguments come from a function because the
// sandbox's path is not known until the test runs.
struct HostileCall {
  const char* id;
  // Makes what the call needs in the sandbox and gives the command's arguments.
  std::function<Json(const Sandboxed&)> make;
  const char* command;
  // The whole message, or its beginning when it ends with "…"; "{root}" stands for the
  // sandbox folder.
  std::string message;
  friend void PrintTo(const HostileCall& c, std::ostream* os) { *os << c.id; }
};

class HostileInput : public ::testing::TestWithParam<HostileCall> {
 protected:
  // Each case starts with a sound point file and a sound bundle, so there is something that could
  // be damaged and the bad argument is the one thing wrong.
  void SetUp() override {
    testing::write_file(s.root() / "w.copc.laz", testing::copc_file(5) + testing::ramp(5000));
    testing::make_bundle(s.bundle(), Json{{"editLog", Json::array()}}, s.root() / "w.copc.laz");
  }
  Sandboxed s;
};

TEST_P(HostileInput, EndsInAMessageWithNothingWrittenOrLost) {
  // The case plants its files here, before the snapshot is taken. They therefore belong to the
  // state that must be found unchanged after the call.
  const Json args = GetParam().make(s);
  const auto before = contents(s.root());
  const auto answer = call(GetParam().command, args);
  ASSERT_TRUE(answer) << "no answer: the command hangs";
  EXPECT_EQ(answer->kind, Answer::Kind::error) << answer->text;
  std::string expected = GetParam().message;
  // Replaces the first `{root}`, which is six bytes long, so a message can name the sandbox once.
  if (const auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, s.root().string());
  // The closing "…" takes three bytes in UTF-8, which is why three are cut off before the
  // beginnings are compared.
  if (expected.ends_with("…"))
    EXPECT_TRUE(answer->text.starts_with(expected.substr(0, expected.size() - 3))) << answer->text;
  else
    EXPECT_EQ(answer->text, expected);
  // The map covers the whole sandbox, so this catches a leftover temporary file as well as a
  // damaged bundle.
  EXPECT_EQ(contents(s.root()), before);
  // The error code keeps a missing temp folder from throwing: the iteration is then empty.
  // Otherwise no entry whose name begins with `copc-` may remain there after the refusal.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(platform::process_temp_dir().value(), ec))
    EXPECT_FALSE(entry.path().filename().string().starts_with("copc-")) << entry.path();
}

// Commands put their own words before this text or use it bare, so the cases add the prefix where
// one is expected.
const std::string FIFO = "「{root}/pipe」は通常のファイルではありません（名前付きパイプです）";
// The path that follows the colon differs from case to case, so the text is matched by its
// beginning.
const std::string SAME_AS_INPUT = "出力先が入力ファイルまたは開いているプロジェクトと同じです: …";

// Arguments for a save that would succeed in the prepared sandbox. `extra` replaces or adds
// top-level keys, which lets a case spoil exactly one of them.
Json save_args(const Sandboxed& s, Json extra) {
  Json args{{"path", s.bundle().string()},
            {"project", Json{{"editLog", Json::array()}}},
            {"copc", (s.root() / "w.copc.laz").string()}};
  args.update(extra);
  return args;
}

// The cases fall into groups: documents that are too deep or too large, a ZIP entry with a false
// size, pipes and devices given as files, outputs that are also inputs, and names that are too
// long or contain a NUL. Each needs a distinct id, which becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    Commands, HostileInput,
    ::testing::Values(
        HostileCall{"deeply_nested_bundle_document",
                    [](const Sandboxed& s) {
                      // Tens of thousands of levels written over the stored document.
                      std::string zip = testing::read_file(s.bundle());
                      // 30000 levels are 60000 bytes of brackets, far past the limit of 512 that
                      // the message names.
                      const std::string deep = nested(30000);
                      // As many bytes are taken out as are put in, so the archive keeps its length
                      // and the offsets of what follows stay right. The search relies on the
                      // document being stored uncompressed and indented by two spaces; if it found
                      // nothing, `replace` would throw.
                      zip.replace(zip.find("{\n  \"editLog\""), deep.size(), deep);
                      testing::write_file(s.root() / "deep.pcproj", zip);
                      return Json{{"path", (s.root() / "deep.pcproj").string()}};
                    },
                    "open_project", "project.json 解析失敗: 「{root}/deep.pcproj」のプロジェクト文書は JSON の入れ子が深すぎます（上限 512 段）"},
        HostileCall{"deeply_nested_legacy_file",
                    [](const Sandboxed& s) {
                      // The same nesting in a plain JSON file takes the path for legacy projects,
                      // which words its failure differently from a bundle's document.
                      testing::write_file(s.root() / "old.json", nested(30000));
                      return Json{{"path", (s.root() / "old.json").string()}};
                    },
                    "open_project", "解析失敗: 「…"},
        HostileCall{"document_whose_text_passes_the_bound",
                    [](const Sandboxed& s) {
                      return Json{{"path", s.bundle().string()}, {"project", wide_and_deep()}};
                    },
                    "save_project_edit", "「{root}/site.pcproj」のプロジェクト文書が大きすぎます（上限 64 MiB）"},
        HostileCall{"compressed_copc_declaring_a_huge_size",
                    [](const Sandboxed& s) {
                      const fs::path rezipped = s.root() / "deflated.pcproj";
                      // The point data must be compressed here, because the check compares the
                      // declared size with the compressed one.
                      testing::rezip(s.bundle(), rezipped, "data.copc.laz");
                      std::string zip = testing::read_file(rezipped);
                      std::string sig;
                      bundle::put_u32(sig, bundle::CENTRAL_ENTRY_SIG);
                      // Finds the first entry of the ZIP's central directory. The case relies on
                      // that entry being the point data, which is the member the message names.
                      const std::size_t at = zip.find(sig);
                      // In a central directory entry the uncompressed size is the four-byte
                      // little-endian field at offset 24. The new value is 0xFFFFFFF0, 16 bytes
                      // short of 4 GiB, and so not 0xFFFFFFFF, which would send a reader to the
                      // ZIP64 fields. Deflate cannot expand data by more than about 1032 times, so
                      // a declared size this large is impossible and can be refused before
                      // anything is expanded.
                      zip.replace(at + 24, 4, "\xf0\xff\xff\xff");  // its size: 4 GiB
                      testing::write_file(rezipped, zip);
                      return Json{{"path", rezipped.string()}};
                    },
                    "open_project",
                    "zip open失敗: ZIP ファイル「{root}/deflated.pcproj」が壊れています（メンバー「data.copc.laz」の展開後の大きさが圧縮後の 1032 倍を超えると記録されています）"},
        HostileCall{"fifo_as_bundle", [](const Sandboxed& s) { return Json{{"path", s.fifo().string()}}; },
                    "open_project", "open failed: " + FIFO},
        HostileCall{"fifo_as_range_source",
                    [](const Sandboxed& s) { return Json{{"path", s.fifo().string()}, {"begin", 0}, {"end", 10}}; },
                    "read_range", "open failed: " + FIFO},
        HostileCall{"fifo_as_copc",
                    [](const Sandboxed& s) { return save_args(s, {{"copc", s.fifo().string()}}); },
                    "save_project_bundle", "COPC open失敗: " + FIFO},
        HostileCall{"fifo_as_overlay",
                    [](const Sandboxed& s) { return save_args(s, {{"overlay", s.fifo().string()}}); },
                    "save_project_bundle", FIFO},
        HostileCall{"fifo_as_segments",
                    [](const Sandboxed& s) { return save_args(s, {{"seg", s.fifo().string()}}); },
                    "save_project_bundle", FIFO},
        HostileCall{"fifo_as_bundle_to_edit",
                    [](const Sandboxed& s) {
                      // Opening a pipe for reading normally waits for a writer, and none ever
                      // comes here. The refusal has to rest on the file's type, or the command
                      // would hang.
                      return Json{{"path", s.fifo().string()}, {"project", Json::object()}};
                    },
                    "save_project_edit", FIFO},
        // The bundle once replaced the very file being imported.
        HostileCall{"import_over_its_input",
                    [](const Sandboxed& s) {
                      const std::string input = (s.root() / "w.copc.laz").string();
                      // The point file is both the source and the place for the new project, so
                      // going ahead would destroy the user's scan.
                      return Json{{"inputs", {input}}, {"projectPath", input}};
                    },
                    "run_import", SAME_AS_INPUT},
        HostileCall{"batch_import_over_its_input",
                    [](const Sandboxed& s) {
                      const std::string input = (s.root() / "w.copc.laz").string();
                      // This command takes one `input` as a string where `run_import` takes a
                      // list, so the same check is tried through both forms.
                      return Json{{"input", input}, {"projectPath", input}};
                    },
                    "run_batch_import", SAME_AS_INPUT},
        // A name the file system cannot hold once read as a lock held by another computer.
        HostileCall{"bundle_name_too_long",
                    [](const Sandboxed& s) {
                      // With its extension the name has 307 bytes, more than the 255 that common
                      // Linux file systems allow for one name.
                      return save_args(s, {{"path", (s.root() / (std::string(300, 'y') + ".pcproj")).string()}});
                    },
                    "save_project_bundle", "作成失敗: フォルダー「…"},
        // The bundle once took its own old bytes as its point data (or overlay, or segments).
        HostileCall{"bundle_as_its_own_copc",
                    [](const Sandboxed& s) { return save_args(s, {{"copc", s.bundle().string()}}); },
                    "save_project_bundle", SAME_AS_INPUT},
        HostileCall{"bundle_as_its_own_segments",
                    [](const Sandboxed& s) { return save_args(s, {{"seg", s.bundle().string()}}); },
                    "save_project_bundle", SAME_AS_INPUT},
        HostileCall{"bundle_as_its_own_overlay",
                    [](const Sandboxed& s) {
                      // The overlay is given to the command that changes an existing bundle, so
                      // the source and the file being rewritten are the same.
                      return Json{{"path", s.bundle().string()}, {"project", Json::object()}, {"overlay", s.bundle().string()}};
                    },
                    "save_project_with_overlay", SAME_AS_INPUT},
        // The bundle's rename once put a file in the FIFO's place (and, as root, in /dev/null's).
        HostileCall{"fifo_as_bundle_to_save",
                    [](const Sandboxed& s) { return save_args(s, {{"path", s.fifo().string()}}); },
                    "save_project_bundle", FIFO},
        // /dev/zero once wrote without end into the bundle's temporary file.
        HostileCall{"endless_device_as_copc",
                    [](const Sandboxed& s) { return save_args(s, {{"copc", "/dev/zero"}}); },
                    "save_project_bundle", "COPC open失敗: 「/dev/zero」は通常のファイルではありません（装置です）"},
        HostileCall{"endless_device_as_overlay",
                    [](const Sandboxed& s) {
                      // Reading this device never reaches an end, so a copy that waited for the
                      // end of the file would not stop.
                      return Json{{"path", s.bundle().string()}, {"project", Json::object()}, {"overlay", "/dev/urandom"}};
                    },
                    "save_project_with_overlay", "「/dev/urandom」は通常のファイルではありません（装置です）"},
        HostileCall{"path_with_a_nul",
                    [](const Sandboxed& s) { return Json{{"path", s.bundle().string() + std::string(1, '\0') + "x"}}; },
                    "open_project", "invalid args `path` for command `open_project`: invalid value: string …"},
        HostileCall{"segment_path_with_a_nul",
                    [](const Sandboxed& s) { return save_args(s, {{"seg", "w.seg" + std::string(1, '\0')}}); },
                    "save_project_bundle", "invalid args `seg` for command `save_project_bundle`: invalid value: string …"}),
    [](const auto& info) { return std::string(info.param.id); });

// A link or leftover where the save's temporary file goes is replaced, never written
// through: the file it names stays as it was.
TEST(SaveTemporary, WhatLiesAtTheTemporaryNameIsNeverWrittenThrough) {
  // `plant` puts something at the temporary's name before the save. `victim` is a file outside the
  // save that must keep its content.
  struct Planted { const char* id; std::function<void(const fs::path& tmp, const fs::path& victim)> plant; };
  const Planted cases[] = {
      {"link_to_a_file", [](const fs::path& tmp, const fs::path& victim) { fs::create_symlink(victim, tmp); }},
      {"dangling_link", [](const fs::path& tmp, const fs::path& victim) { fs::create_symlink(victim.string() + ".none", tmp); }},
      {"killed_save_leftover", [](const fs::path& tmp, const fs::path&) { testing::write_file(tmp, "half a bundle"); }},
      {"fifo", [](const fs::path& tmp, const fs::path&) { ::mkfifo(tmp.c_str(), 0644); }},
  };
  for (const Planted& c : cases) {
    // A new sandbox for each case, so that neither the planted entry nor the saved bundle carries
    // over to the next.
    Sandboxed s;
    testing::write_file(s.root() / "w.copc.laz", testing::copc_file(5));
    const fs::path victim = testing::make_file(s.root() / "victim.txt", "precious");
    // The name is the bundle's path plus `.tmp`. If the save's temporary were named otherwise, the
    // planted entry would not be in its way and the test would lose its point.
    c.plant(s.bundle().string() + ".tmp", victim);
    const auto answer = call("save_project_bundle", save_args(s, Json::object()));
    ASSERT_EQ(answer->kind, Answer::Kind::json) << c.id << ": " << answer->text;
    // Writing through the first link would have changed this text.
    EXPECT_EQ(testing::read_file(victim), "precious") << c.id;
    // `symlink_status` looks at the link itself. A plain existence check would follow the dangling
    // link and report nothing there even if it remained.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.bundle().string() + ".tmp"))) << c.id;
    // Opening the bundle and comparing the length of its points shows that the save completed and
    // did not merely clear the planted entry away.
    EXPECT_EQ(testing::opened_project(s.bundle())["source"]["length"], testing::copc_file(5).size()) << c.id;
  }
}

// Two names of one bundle are one bundle: a save through a link replaces the file it
// leads to, which holds the lock, and the link stays.
TEST(SaveTemporary, ASaveThroughALinkWritesTheBundleItLeadsTo) {
  Sandboxed s;
  testing::write_file(s.root() / "w.copc.laz", testing::copc_file(5));
  testing::make_bundle(s.bundle(), Json{{"editLog", Json::array()}}, s.root() / "w.copc.laz");
  // The link lies in another folder than the bundle, so a lock or temporary derived from the
  // link's own path would land in a different place from the right one.
  fs::create_directory(s.root() / "shortcuts");
  const fs::path link = s.root() / "shortcuts" / "site.pcproj";
  fs::create_symlink(s.bundle(), link);
  // Differs from the empty log the bundle starts with, so finding it afterwards proves that the
  // save reached the real file.
  const Json project{{"editLog", Json::array({Json{{"ops", Json::array()}}})}};
  // Both ways of saving are tried: one writes the whole bundle, the other changes the document in
  // an existing one.
  for (const char* command : {"save_project_bundle", "save_project_edit"}) {
    Json args = save_args(s, {{"path", link.string()}, {"project", project}});
    const auto answer = call(command, args);
    ASSERT_EQ(answer->kind, Answer::Kind::json) << command << ": " << answer->text;
    // A rename onto the link's own path would put a regular file there and leave the real bundle
    // as it was.
    EXPECT_TRUE(fs::is_symlink(link)) << command;
    EXPECT_EQ(testing::opened_project(s.bundle())["project"]["editLog"], project["editLog"]) << command;
    // The lock must lie beside the real file, so that opening the bundle under either name meets
    // the same lock.
    EXPECT_TRUE(fs::exists(s.bundle().string() + ".lock"));
    EXPECT_FALSE(fs::exists(link.string() + ".lock"));
  }
}

}  // namespace
}  // namespace lumivex::commands
