/*
 * Runs the import commands through `call` while a scripted launcher stands in for the Python
 * converter: a test hands it a JSON plan, issues a command, then looks at the reply, the recorded
 * arguments, the files on disk and the project lock. An interactive import keeps its working COPC
 * in a numbered folder of the cache directory, whereas a batch import uses one fixed folder and
 * removes it. A single COPC input is copied and then read by the tool; other input goes through a
 * conversion. The lock registry belongs to the process, so tests that take a lock and keep it also
 * release it.
 */
#include "commands/import_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <functional>
#include <future>
#include <limits>

#include "bundle/bundle_reader.hpp"
#include "bundle/layout.hpp"
#include "commands/bundles.hpp"
#include "commands/call.hpp"
#include "commands/locks.hpp"
#include "commands/project_reads.hpp"
#include "lock/project_lock.hpp"
#include "platform/file.hpp"

namespace lumivex::commands {
namespace {
namespace fs = std::filesystem;
using testing::call;

TEST(ConverterArgs, OnlyASingleCopcInputIsCopied) {
  // A result that tests false means there is nothing to convert and the input is to be copied. The
  // suffix is compared without regard to case, and a name that consists of the suffix alone counts
  // too.
  for (const char* copied : {"/d/a.copc.laz", "/d/A.COPC.Laz", ".copc.laz"})
    EXPECT_FALSE(converter_args({copied}, "/c/out")) << copied;
  using List = std::vector<std::string>;
  // Two COPC inputs still need the converter, which gets the inputs in their given order and the
  // output path last.
  EXPECT_EQ(converter_args({"/a.copc.laz", "/b.copc.laz"}, "/c/out"), List({"/a.copc.laz", "/b.copc.laz", "/c/out"}));
  // The suffix has to end the name: `.copc.laz.bak` merely contains it, so this input goes to the
  // converter.
  EXPECT_EQ(converter_args({"/a.copc.laz.bak"}, "/c/out"), List({"/a.copc.laz.bak", "/c/out"}));
  EXPECT_EQ(converter_args({"/a.laz"}, "/c/out"), List({"/a.laz", "/c/out"}));
}

// Shared ground for the import tests. Members are initialised in the order they are declared, so
// `box` has to stay first: `project` takes its path from it, and the sandbox is set up before the
// temporary directory and the tools folder are looked up.
class ImportTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  const fs::path cache = platform::process_temp_dir().value();
  // Where a batch import puts its working COPC. The name is fixed, so tests can predict the output
  // argument exactly, unlike the numbered folders of `run_import`.
  const fs::path batch = cache / "batch";
  const std::string script = (runner::find_environment().tools / "convert_copc.py").string();
  // Text, since the scripted launcher receives it in its JSON plan.
  const std::string converted = [] { std::string s; for (int i = 0; i < 12000; ++i) s += std::to_string(i) + ","; return s; }();
  const fs::path project = box.root() / "new.pcproj";

  // The check a batch runs first passes; the conversion writes the working COPC (the last
  // argument) and prints result.
  void convert_plan(const std::string& result) {
    // One plan serves both commands. The `check` part answers a `--check` run, which only the
    // batch makes; the rest plays the conversion. The record keeps the arguments of the last run,
    // so after a batch import it shows the conversion and not the check before it.
    box.plan({{"check", {{"stdout", PASSED}}}, {"write", {{{"arg", -1}, {"text", converted}}}}, {"stdout", result + "\n"}});
  }
  // The single warning `w1` is there to be found again in the batch's reply. `convert_plan` can
  // use this constant above its declaration because member function bodies see the whole class.
  static constexpr const char* PASSED = R"({"ok":true,"errors":[],"warnings":["w1"],"total_points":5,"files":[]})" "\n";
  // The bundle's COPC member and document as written: read by the bundle reader, since the
  // scripted conversion writes text, which opening refuses as no COPC.
  std::string copc_of(const fs::path& bundle) {
    // EXPECT is used here because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    auto opened = bundle::open_bundle(bundle);
    EXPECT_TRUE(opened) << opened.error();
    std::string bytes;
    auto read = opened->archive.read_member(**opened->archive.find(bundle::COPC_MEMBER),
                                            [&bytes](const char* data, std::size_t n) -> Result<void> {
                                              // Appends because the reader calls back with a run
                                              // of bytes and its length, and the member may come
                                              // in several runs; `converted` is 60,890 bytes long.
                                              bytes.append(data, n);
                                              return {};
                                            });
    EXPECT_TRUE(read) << read.error();
    return bytes;
  }
  Json document_of(const fs::path& bundle) {
    auto opened = bundle::open_bundle(bundle);
    EXPECT_TRUE(opened) << opened.error();
    auto document = bundle::read_project_json(bundle, opened->archive);
    EXPECT_TRUE(document) << document.error();
    // A document that cannot be read becomes a null value, so the caller's comparison still runs
    // after the failure has been reported above.
    return document ? *document : Json();
  }
  // The working-COPC folders of the cache directory, in the order they were made.
  std::vector<fs::path> working_folders() const {
    // Pairs each folder with the number behind `copc-` so that the order is numeric: sorted as
    // text, `copc-10` would come before `copc-9`. The prefix is five characters, hence
    // `substr(5)`, and `stoi` throws if no digit follows it.
    std::vector<std::pair<int, fs::path>> found;
    // With an error code the iterator over a missing cache directory is simply empty instead of
    // throwing, so "no folders" also holds when the directory was never made.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cache, ec))
      if (const std::string name = entry.path().filename().string(); name.starts_with("copc-"))
        found.emplace_back(std::stoi(name.substr(5)), entry.path());
    std::sort(found.begin(), found.end());
    std::vector<fs::path> folders;
    for (auto& [n, path] : found) folders.push_back(path);
    return folders;
  }
};

// The COPC fixture and its hierarchy page, for the faults written into it.
using testing::copc_file;
using testing::put;
// Offset of the hierarchy page in the fixture's bytes; the fault table below adds field offsets to
// it to damage the first entry.
constexpr std::size_t PAGE = testing::COPC_FIXTURE_PAGE;

TEST_F(ImportTest, CheckPassesTheToolsResultOn) {
  // The tool exits with 1 here, yet its JSON has to come through as the answer and not be replaced
  // by a message about the exit code.
  box.plan({{"stdout", "{\"ok\":false,\"error\":\"usage: convert_copc.py --check <in...>\"}\n"}, {"exit", 1}});
  EXPECT_EQ(call("run_import_check", Json{{"inputs", Json::array()}})->text,
            R"({"error":"usage: convert_copc.py --check <in...>","ok":false})");
  // An empty input list still starts the tool, with nothing after `--check`; the usage error is
  // the tool's to give. `run_import` differs: it refuses an empty list itself.
  EXPECT_EQ(box.record()["argv"], Json({script, "--check"}));
  box.plan({{"stdout", "{\"ok\":false,\"errors\":[\"x\"],\"warnings\":[]}\n"}});
  // The reply is parsed and written out again, so its keys are in alphabetical order whatever
  // order the tool printed them in.
  EXPECT_EQ(call("run_import_check", Json{{"inputs", {"/a.las", "/b.e57"}}})->text, R"({"errors":["x"],"ok":false,"warnings":[]})");
  EXPECT_EQ(box.record()["argv"], Json({script, "--check", "/a.las", "/b.e57"}));
}

TEST_F(ImportTest, ConvertsIntoAWorkingFolderAndWritesARealBundle) {
  fs::create_directories(cache);
  // A stranger in the cache directory, checked again after the import: making room for a new
  // working COPC must not sweep away other files there.
  testing::make_file(cache / "overlay.ovl", "a processing result not saved yet");
  convert_plan(R"({"ok":true,"points":12,"output":"x","seconds":1.5,"classes":{"1":9,"2":3}})");
  auto answer = call("run_import", Json{{"inputs", {"/d/a.las", "/d/b.copc.laz"}}, {"projectPath", project.string()}});
  // The folder's number is not known in advance, so the path is taken from the reply, and the next
  // checks pin its shape: cache directory, one folder, `data.copc.laz`.
  const std::string working = Json::parse(answer->text)["copc"];
  EXPECT_EQ(fs::path(working).filename(), "data.copc.laz");
  EXPECT_EQ(fs::path(working).parent_path().parent_path(), cache);
  // Compared as a whole so that surplus fields show up: the tool also printed `output` and
  // `seconds`, and neither may reach the page.
  EXPECT_EQ(answer->text, Json({{"classes", {{"1", 9}, {"2", 3}}}, {"copc", working}, {"ok", true}, {"points", 12},
                                {"project_path", project.string()}}).dump());
  EXPECT_EQ(box.record()["argv"], Json({script, "/d/a.las", "/d/b.copc.laz", working}));
  EXPECT_EQ(testing::read_file(cache / "overlay.ovl"), "a processing result not saved yet");
  // The working COPC outlives the import, next to the copy inside the bundle.
  EXPECT_EQ(testing::read_file(working), converted);
  EXPECT_EQ(copc_of(project), converted);
  // The tool's counts go under `importClasses`; `classes` and `editLog` start out empty in a new
  // project.
  EXPECT_EQ(document_of(project), Json::parse(R"({"classes":{},"editLog":[],"importClasses":{"1":9,"2":3}})"));
}

TEST_F(ImportTest, NoInputsTouchNothing) {
  fs::create_directories(cache);
  testing::make_file(cache / "keep", "x");
  // The refusal comes as a plain message. The file in the cache directory shows that nothing was
  // cleared before the inputs were looked at.
  EXPECT_EQ(call("run_import", Json{{"inputs", Json::array()}, {"projectPath", project.string()}})->text,
            "入力ファイルがありません");
  EXPECT_TRUE(fs::exists(cache / "keep"));
}

// The tool reads every chunk of the copy as the check reads the input; the header gives the count.
TEST_F(ImportTest, ASingleCopcInputIsCopiedReadByTheToolAndCountedFromItsHeader) {
  // The mixed-case suffix has to take the copy path as well. The fixture's header states 123456
  // points, a figure the scripted tool never prints.
  const fs::path input = testing::make_file(box.root() / "Scan.COPC.LAZ", copc_file(123456));
  // Five points from the tool against 123456 in the header: the two differ so that the reply shows
  // which of them was used.
  box.plan({{"stdout", R"({"ok":true,"points":5})" "\n"}});
  auto answer = call("run_import", Json{{"inputs", {input.string()}}, {"projectPath", project.string()}});
  const std::string working = Json::parse(answer->text)["copc"];
  EXPECT_EQ(Json::parse(answer->text)["points"], 123456);
  EXPECT_EQ(Json::parse(answer->text)["classes"], nullptr);  // no class was counted
  // `--check-copy` gets the original first and the copy second; both paths are needed, as a
  // rebuild reads the original and writes over the copy.
  EXPECT_EQ(box.record()["argv"], Json({script, "--check-copy", input.string(), working}));
  EXPECT_EQ(copc_of(project), copc_file(123456));
  // The batch runs the check the page would run, copies, and has the copy read.
  convert_plan(R"({"ok":true,"points":5,"classes":{"1":5}})");
  answer = call("run_batch_import", Json{{"input", input.string()}, {"projectPath", project.string()}});
  EXPECT_EQ(Json::parse(answer->text)["points"], 123456);
  EXPECT_EQ(Json::parse(answer->text)["classes"], nullptr);
  EXPECT_EQ(box.record()["argv"], Json({script, "--check-copy", input.string(), (batch / "data.copc.laz").string()}));
}

// What the tool refuses in the copy (points the check cannot decode) is the import's reply,
// in the tool's words, and leaves no project (nor the import's working copy).
TEST_F(ImportTest, ACopyTheToolRefusesIsNotImported) {
  const fs::path input = testing::make_file(box.root() / "in.copc.laz", copc_file(10));
  const std::string refused = "in.copc.laz: ファイルが壊れているか途中で切れています（点データを読めません）。";
  // The top-level output answers the reading of the copy, while `check` lets the batch pass its
  // first step. Without that entry the batch would be refused one step too early and the copy
  // would never be read.
  box.plan({{"check", {{"stdout", PASSED}}}, {"stdout", Json({{"ok", false}, {"error", refused}}).dump() + "\n"}, {"exit", 1}});
  EXPECT_EQ(call("run_import", Json{{"inputs", {input.string()}}, {"projectPath", project.string()}})->text, refused);
  EXPECT_EQ(working_folders(), std::vector<fs::path>());
  EXPECT_EQ(call("run_batch_import", Json{{"input", input.string()}, {"projectPath", project.string()}})->text, refused);
  EXPECT_FALSE(fs::exists(project));
}

// A conversion that names the folder of its working COPC, which goes with the failure: the user
// reads of the cache directory that holds it, or, when the folder was removed while the tool ran,
// of the project that could not be made; never of a folder that is not there.
TEST_F(ImportTest, AFailureNamingTheWorkingFolderNamesWhatIsThere) {
  const fs::path input = testing::make_file(box.root() / "in.laz", "LASF");
  // One tool message and the reply it must turn into. `removed` makes the scripted tool delete its
  // working folder before it fails.
  struct Case {
    const char* id;
    bool removed;
    std::string said;  // "{folder}": the working folder
    std::string told;  // "{cache}": the cache directory
  };
  // The four cases separate the rules. The folder named on its own becomes the cache directory,
  // but the same text at the start of a longer path stays as it is. If the folder vanished during
  // the run, the whole message gives way to one about the project. A message that does not name
  // the folder passes unchanged, even when the folder is gone.
  const Case cases[] = {
      {"full", false, "ディスクの空きが足りないため、フォルダ {folder} に書き込めません",
       "ディスクの空きが足りないため、フォルダ {cache} に書き込めません"},
      {"a file inside stays", false, "フォルダ {folder} は読み取り専用のため書き込めません（{folder}/data.copc.laz）",
       "フォルダ {cache} は読み取り専用のため書き込めません（{folder}/data.copc.laz）"},
      {"removed", true, "書き込み先のフォルダ {folder} がありません",
       "作業用のフォルダー「{cache}」の中身が途中で消されたため、「" + project.string() + "」の点群データを用意できません"},
      {"not named", true, "変換失敗: 点がありません", "変換失敗: 点がありません"},
  };
  // Fills in each occurrence of a placeholder. The search goes on behind the inserted value, so a
  // value that happened to contain the key could not make it loop.
  auto with = [](std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
    return text;
  };
  for (const Case& c : cases) {
    box.plan({{"remove_folder", c.removed}, {"stdout", Json({{"ok", false}, {"error", c.said}}).dump() + "\n"}, {"exit", 1}});
    const auto answer = call("run_import", Json{{"inputs", {input.string()}}, {"projectPath", project.string()}});
    // The folder is gone by now and the reply may not name it, so its path comes from the recorded
    // output argument.
    const std::string working = fs::path(box.record()["argv"].back().get<std::string>()).parent_path().string();
    EXPECT_EQ(answer->text, with(with(c.told, "{cache}", cache.string()), "{folder}", working)) << c.id;
    EXPECT_FALSE(fs::exists(project)) << c.id;
  }
}

// A copy whose points the file does not hold where it says is built anew: the conversion runs on
// the input over the copy (its staging folder a batch's temporary output), and its reply is the
// import's; what it refuses is refused, and leaves no project.
TEST_F(ImportTest, ACopyTheToolAsksToRebuildIsConverted) {
  const fs::path input = testing::make_file(box.root() / "in.copc.laz", copc_file(10));
  // The tool accepts the copy (`ok` is true) but asks for a rebuild. `ok` alone therefore does not
  // settle whether the copy may go into the bundle.
  const Json rebuild = {{"stdout", R"({"ok":true,"points":10,"rebuild":true})" "\n"}};
  // Two runs are scripted: `check_copy` answers the first and the remaining keys play the
  // conversion that follows. The conversion reports 9 points against 10 in the copy's header, so
  // the replies show which count won.
  box.plan({{"check_copy", rebuild}, {"write", {{{"arg", -1}, {"text", converted}}}},
            {"stdout", R"({"ok":true,"points":9,"classes":{"2":9},"dropped_extra":["a"]})" "\n"}});
  auto answer = Json::parse(call("run_import", Json{{"inputs", {input.string()}}, {"projectPath", project.string()}})->text);
  const std::string working = answer["copc"];
  EXPECT_EQ(answer["points"], 9);
  EXPECT_EQ(answer["classes"], Json({{"2", 9}}));
  // The last run is a plain conversion whose output path is the one the copy had, so it writes
  // over the copy.
  EXPECT_EQ(box.record()["argv"], Json({script, input.string(), working}));
  EXPECT_EQ(copc_of(project), converted);
  EXPECT_EQ(document_of(project)["importClasses"], Json({{"2", 9}}));

  // The batch makes three runs: the check, the reading of the copy and the conversion. Each needs
  // its own answer in the plan.
  box.plan({{"check", {{"stdout", PASSED}}}, {"check_copy", rebuild}, {"write", {{{"arg", -1}, {"text", converted}}}},
            {"stdout", R"({"ok":true,"points":9,"classes":{"2":9},"dropped_extra":["a"]})" "\n"}});
  answer = Json::parse(call("run_batch_import", Json{{"input", input.string()}, {"projectPath", project.string()}})->text);
  EXPECT_EQ(answer["points"], 9);
  EXPECT_EQ(answer["dropped_extra"], Json({"a"}));
  EXPECT_EQ(box.record()["argv"], Json({script, input.string(), (batch / "data.copc.laz").string()}));

  // The figures fit the message: 21474836.490 in steps of 0.01 is 2147483649, two more than the
  // largest signed 32-bit integer, 2147483647.
  const std::string refused = "in.copc.laz: X 座標が 0.470 ～ 21474836.490 に広がり、出力の座標（0.01 刻み）の 32 ビット整数に収まりません。";
  // The earlier steps wrote this project; it has to go, or the last check could not tell whether
  // the refused import left one.
  fs::remove(project);
  // The working copy of the successful import is still in use, so the refused import may neither
  // add a folder nor remove this one. Comparing with the list from before covers both.
  const std::vector<fs::path> before = working_folders();  // the first import's
  box.plan({{"check_copy", rebuild}, {"stdout", Json({{"ok", false}, {"error", refused}}).dump() + "\n"}, {"exit", 1}});
  EXPECT_EQ(call("run_import", Json{{"inputs", {input.string()}}, {"projectPath", project.string()}})->text, refused);
  EXPECT_EQ(working_folders(), before);
  EXPECT_FALSE(fs::exists(project));
}

// The tool reading the copy is the running job: a cancel ends it, and the import with it.
TEST_F(ImportTest, CancellingTheReadingOfACopyEndsTheImport) {
  const fs::path input = testing::make_file(box.root() / "in.copc.laz", copc_file(10));
  // Far longer than the ten seconds waited below, so the tool is still running when the cancel
  // arrives.
  box.plan({{"sleep", 60}});
  // `call` returns only when the import has ended, so it needs a thread of its own.
  // `launch::async` is required: a deferred call would not start before `get`, and the wait for
  // the record would run out.
  auto answer = std::async(std::launch::async, [&] {
    return call("run_import", Json{{"inputs", {input.string()}}, {"projectPath", project.string()}});
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The launcher's record is the sign that the tool has started. A cancel sent sooner might find
  // no job to end.
  while (!fs::exists(box.record_path()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(box.record_path()));
  call("cancel_job", Json::object());
  // 137 is 128 plus 9, the usual status of a process ended by SIGKILL. Nothing follows the colon
  // because the tool printed no error text.
  EXPECT_EQ(answer.get()->text, "python exit 137: ");
  EXPECT_EQ(working_folders(), std::vector<fs::path>());
  EXPECT_FALSE(fs::exists(project));
}

// Faults the page refuses when it opens the project: refused before anything is copied.
TEST_F(ImportTest, ACopiedInputThePageCannotOpenIsRefused) {
  // Each case starts from a fresh, valid fixture of ten points and changes only what it names, so
  // a refusal can be traced to that one change.
  auto with = [](auto change) { std::string bytes = copc_file(10); change(bytes); return bytes; };
  // Writes one field of the first hierarchy entry. An entry has 32 bytes: depth at 0, the x, y and
  // z of its key from 4, the data offset at 16, its size at 24 and the point count at 28. The
  // values are given with explicit types because the type has to match the width of the field.
  auto entry = [&](std::size_t field, auto value) { return with([=](std::string& b) { put(b, PAGE + field, value); }); };
  std::string cut = copc_file(10);
  cut.resize(cut.size() - 1);  // the hierarchy's last byte is missing
  struct Case { const char* name; std::string bytes; std::string error; };
  // Offsets below 375 lie in the LAS 1.4 header, and the first record follows at 375 with a
  // 54-byte header of its own. NaN has its own case because it is neither above nor below zero, so
  // a test for "zero or less" would let it through. The top bit of byte 104 marks compression and
  // is not part of the format number: `3 | 0x80` is reported as format 3, and a bare 6 is a good
  // format but not compressed.
  const Case cases[] = {
      {"not_a_point_file", converted, "COPC ファイルではありません（LAS ファイルではありません）"},
      {"short", "LASF", "COPC ファイルではありません（ファイルが短すぎます）"},
      {"las_1_2", with([](std::string& b) { b[25] = 2; }), "COPC ファイルではありません（LAS 1.4 ではありません）"},
      {"no_copc_record", with([](std::string& b) { b[375 + 2] = 'x'; }),
       "COPC ファイルではありません（最初のレコードが copc 情報ではありません）"},
      {"cut_short", cut, "COPC ファイルではありません（ファイルが途中で切れています）"},
      {"point_count_2_40", with([](std::string& b) { put(b, 247, std::uint64_t{1} << 40); }),
       "ヘッダーの点数が階層の点数の合計と合いません"},
      {"scale_0", with([](std::string& b) { put(b, 139, 0.0); }), "y の縮尺が正の数ではありません"},
      {"scale_nan", with([](std::string& b) { put(b, 147, std::nan("")); }), "z の縮尺が正の数ではありません"},
      {"format_1", with([](std::string& b) { b[104] = 1; }), "COPC で使えない点レコード形式です: 1"},
      {"format_3_compressed", with([](std::string& b) { b[104] = static_cast<char>(3 | 0x80); }),
       "COPC で使えない点レコード形式です: 3"},
      {"points_not_compressed", with([](std::string& b) { b[104] = 6; }), "点データが LAZ で圧縮されていません"},
      {"scale_infinite", with([](std::string& b) { put(b, 131, std::numeric_limits<double>::infinity()); }), "x の縮尺が正の数ではありません"},
      {"no_records", with([](std::string& b) { put(b, 100, std::uint32_t{0}); }),
       "COPC ファイルではありません（最初のレコードが copc 情報ではありません）"},
      {"records_past_the_points", with([](std::string& b) { put(b, 100, std::uint32_t{3}); }),
       "ファイルが壊れています（VLR が点データの位置を越えています）"},
      {"record_longer_than_its_room", with([](std::string& b) { put(b, testing::COPC_FIXTURE_LASZIP + 20, std::uint16_t{41}); }),
       "ファイルが壊れています（VLR が点データの位置を越えています）"},
      {"laz_record_of_another_length", with([](std::string& b) { put(b, testing::COPC_FIXTURE_LASZIP + 54 + 36, std::uint16_t{34}); }),
       "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）が点レコードと合いません）"},
      {"laz_record_not_layered", with([](std::string& b) { put(b, testing::COPC_FIXTURE_LASZIP + 54, std::uint16_t{2}); }),
       "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）が点レコードと合いません）"},
      {"laz_item_of_version_2", with([](std::string& b) { put(b, testing::COPC_FIXTURE_LASZIP + 54 + 38, std::uint16_t{2}); }),
       "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）が点レコードと合いません）"},
      {"laz_chunks_of_fixed_size", with([](std::string& b) { put(b, testing::COPC_FIXTURE_LASZIP + 54 + 12, std::uint32_t{50000}); }),
       "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）が点レコードと合いません）"},
      {"laz_record_item_of_format_1", with([](std::string& b) { put(b, testing::COPC_FIXTURE_LASZIP + 54 + 34, std::uint16_t{6}); }),
       "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）が点レコードと合いません）"},
      {"laz_record_items_cut_short", with([](std::string& b) { put(b, testing::COPC_FIXTURE_LASZIP + 54 + 32, std::uint16_t{2}); }),
       "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）が点レコードと合いません）"},
      {"no_laz_record", with([](std::string& b) { put(b, testing::COPC_FIXTURE_LASZIP + 18, std::uint16_t{1}); }),
       "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）がありません）"},
      {"laz_record_under_another_user", with([](std::string& b) { b[testing::COPC_FIXTURE_LASZIP + 4] = 'z'; }),
       "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）がありません）"},
      {"copc_user_id_with_a_byte_past_its_padding", with([](std::string& b) { b[375 + 2 + 8] = 'x'; }),
       "COPC ファイルではありません（最初のレコードが copc 情報ではありません）"},
      {"record_name_no_text", with([](std::string& b) { b[testing::COPC_FIXTURE_LASZIP + 5] = '\xff'; }),
       "ファイルが壊れています（VLR の名前が読めません）"},
      {"evlr_name_no_text", with([](std::string& b) {
         // Announces one extended record and places it over the point data, so its name is read
         // from bytes the next line controls.
         put(b, 235, std::uint64_t{testing::COPC_FIXTURE_POINT_DATA}); put(b, 243, std::uint32_t{1});
         // The name starts two bytes into the record. 0xC3 opens a two-byte UTF-8 character and is
         // readable only if a continuation byte follows.
         b[testing::COPC_FIXTURE_POINT_DATA + 2] = '\xc3'; }),
       "ファイルが壊れています（EVLR の名前が読めません）"},
      {"evlr_past_the_end", with([](std::string& b) { put(b, 235, std::uint64_t{PAGE + 1000}); put(b, 243, std::uint32_t{1}); }),
       "ファイルが壊れているか途中で切れています（EVLR がファイルの外を指しています）"},
      {"evlr_longer_than_the_file", with([](std::string& b) {
         // The record begins inside the file, unlike in the case above; only its stated length
         // carries it past the end.
         put(b, 235, std::uint64_t{testing::COPC_FIXTURE_POINT_DATA}); put(b, 243, std::uint32_t{1});
         // An extended record keeps its length as 64 bits at offset 20. At 1000 bytes it would run
         // beyond the end of the fixture.
         put(b, testing::COPC_FIXTURE_POINT_DATA + 20, std::uint64_t{1000}); }),
       "ファイルが壊れているか途中で切れています（EVLR がファイルの外を指しています）"},
      {"cube_without_size", with([](std::string& b) { put(b, 375 + 54 + 24, 0.0); }),
       "COPC の立方体の大きさが正の数ではありません"},
      {"node_count_int32_max", entry(28, std::int32_t{2147483647}), "階層に、一度に読み込める数より多くの点を持つ節があります"},
      {"node_count_negative", entry(28, std::int32_t{-5}), "階層に、点数が正しくない節があります"},
      {"node_count_beyond_the_page", entry(28, std::int32_t{4000001}), "階層に、一度に読み込める数より多くの点を持つ節があります"},
      {"node_count_beyond_its_chunk", with([](std::string& b) { put(b, PAGE + 24, std::int32_t{1}); put(b, PAGE + 28, std::int32_t{5000}); }),
       "階層に、データの大きさに収まらない点数の節があります"},
      {"data_past_the_end", entry(16, std::uint64_t{PAGE + 1}), "階層に、ファイルの点データの外を指す節があります"},
      {"data_in_the_header", entry(16, std::uint64_t{8}), "階層に、ファイルの点データの外を指す節があります"},
      {"data_of_no_size", entry(24, std::int32_t{0}), "階層に、ファイルの点データの外を指す節があります"},
      {"key_outside_its_depth", entry(4, std::int32_t{1}), "階層に、立方体の外を指す節があります"},
      {"key_of_negative_depth", entry(0, std::int32_t{-1}), "階層に、立方体の外を指す節があります"},
      {"no_root", with([](std::string& b) { put(b, PAGE, std::int32_t{1}); }), "階層に根の節がありません"},
      {"page_is_its_own_child", with([](std::string& b) {
         // A count of -1 marks an entry that leads to another page instead of points. This one
         // leads back to its own 32 bytes, so a reader that did not remember the pages it had
         // visited would never finish.
         put(b, PAGE + 16, std::uint64_t{PAGE}); put(b, PAGE + 24, std::int32_t{32}); put(b, PAGE + 28, std::int32_t{-1}); }),
       "階層ページが循環しています"},
      {"page_past_the_end", with([](std::string& b) { put(b, 375 + 54 + 48, std::uint64_t{64}); }),
       "COPC ファイルではありません（ファイルが途中で切れています）"},
  };
  for (const Case& c : cases) {
    const fs::path input = testing::make_file(box.root() / "in.copc.laz", c.bytes);
    // The reply puts a fixed "copy failed" prefix and the bare file name before the reason. The
    // folder is left out, so the expected text does not depend on the sandbox path.
    EXPECT_EQ(call("run_import", Json{{"inputs", {input.string()}}, {"projectPath", project.string()}})->text,
              "コピー失敗: in.copc.laz: " + c.error)
        << c.name;
    EXPECT_EQ(working_folders(), std::vector<fs::path>()) << c.name;
    EXPECT_FALSE(fs::exists(project)) << c.name;
  }
  // Only the prefix is compared for an input that does not exist; the wording of the reason behind
  // it is left open.
  EXPECT_TRUE(call("run_import", Json{{"inputs", {"/none.copc.laz"}}, {"projectPath", project.string()}})
                  ->text.starts_with("コピー失敗: none.copc.laz: "));
}

// The page shows a project whose COPC lies in the cache directory (a bundle with a
// compressed COPC member is read from its extracted copy); imports and extractions that
// run meanwhile, failed or not, leave that file and the unsaved processing outputs alone.
TEST_F(ImportTest, TheOpenProjectsCopcOutlivesImportsAndExtractions) {
  const fs::path input = testing::make_file(box.root() / "in.copc.laz", copc_file(7));
  const fs::path stored = box.root() / "stored.pcproj", compressed = box.root() / "compressed.pcproj";
  testing::make_bundle(stored, Json::object(), input);
  // Compressing the member is what brings the cache directory into play: such a COPC cannot be
  // read in place within the bundle, so opening the project extracts it.
  testing::rezip(stored, compressed, "data.copc.laz");
  const Json source = testing::opened_project(compressed)["source"];
  // Stops the test here if the project is not shown from a file, as the next line needs the path
  // of one.
  ASSERT_EQ(source["kind"], "file");
  const fs::path shown = source["path"].get<std::string>();
  testing::make_file(cache / "overlay.ovl", "unsaved");
  // A high number keeps this leftover clear of the folders the test makes, and the `.tmp` name
  // stands for output that was never finished.
  testing::make_file(cache / "copc-999" / "data.copc.laz.tmp", "a killed conversion's leftover");

  // The failing import comes first, so that its folder has to be gone from the list compared
  // further down.
  convert_plan(R"({"ok":false,"error":"e"})");
  EXPECT_EQ(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->text, "e");
  convert_plan(R"({"ok":true,"points":5})");
  const std::string imported = Json::parse(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->text)["copc"];
  // Extracted after the import, which matters below: the folders are compared in the order they
  // were made.
  const std::string extracted = Json::parse(call("extract_project_copc", Json{{"path", stored.string()}})->text);
  EXPECT_EQ(testing::read_file(shown), copc_file(7));
  EXPECT_EQ(testing::read_file(cache / "overlay.ovl"), "unsaved");
  EXPECT_EQ(testing::read_file(extracted), copc_file(7));
  // One working COPC per owner: the leftover and the failed import's folder are gone.
  EXPECT_EQ(working_folders(), (std::vector<fs::path>{shown.parent_path(), fs::path(imported).parent_path(),
                                                      fs::path(extracted).parent_path()}));

  // A new import or extraction replaces only its own earlier one, once it is complete.
  convert_plan(R"({"ok":true,"points":5})");
  // Now there is an earlier import to replace. Three folders must remain again: the shown
  // project's, the new import's and the new extraction's.
  const std::string reimported = Json::parse(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->text)["copc"];
  const std::string reextracted = Json::parse(call("extract_project_copc", Json{{"path", stored.string()}})->text);
  EXPECT_EQ(working_folders(), (std::vector<fs::path>{shown.parent_path(), fs::path(reimported).parent_path(),
                                                      fs::path(reextracted).parent_path()}));
  EXPECT_EQ(testing::read_file(shown), copc_file(7));
}

TEST_F(ImportTest, ConversionResults) {
  // `reply` is the error text if the command fails and the point count, written as JSON, if it
  // succeeds.
  struct Case { const char* result; std::string reply; };
  // Only a literal `true` counts as success: 1 and "true" fail, with the tool's error if there is
  // one and a general message if not. An empty error is passed on empty. A count that is no
  // integer, or is missing, becomes 0, as does 9223372036854775808, one more than a signed 64-bit
  // integer holds; the value just below it survives, and so does a negative count.
  const Case cases[] = {
      {R"({"ok":1,"error":"e1"})", "e1"},
      {R"({"ok":"true"})", "変換失敗"},
      {R"({"ok":false,"error":""})", ""},
      {R"({"ok":false,"error":"a / b"})", "a / b"},
      {R"([true])", "変換失敗"},
      {R"({"ok":true,"points":12.5})", "0"},
      {R"({"ok":true,"points":"12"})", "0"},
      {R"({"ok":true})", "0"},
      {R"({"ok":true,"points":-3})", "-3"},
      {R"({"ok":true,"points":9223372036854775808})", "0"},
      {R"({"ok":true,"points":9223372036854775807})", "9223372036854775807"},
  };
  for (const Case& c : cases) {
    convert_plan(c.result);
    auto answer = call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}});
    // The kind is looked at first because an error's text is plain words and would not parse as
    // JSON.
    if (answer->kind == Answer::Kind::error) EXPECT_EQ(answer->text, c.reply) << c.result;
    else EXPECT_EQ(Json::parse(answer->text)["points"].dump(), c.reply) << c.result;
  }
}

TEST_F(ImportTest, BatchImportPassesDroppedExtraAndClassesAndRemovesItsFolder) {
  struct Case { const char* result; const char* dropped; const char* classes; };
  // In the second case the tool mentions neither field. The batch still has to send both, as null,
  // so that its reply keeps the same shape.
  const Case cases[] = {{R"({"ok":true,"points":5,"dropped_extra":["a","b"],"classes":{"2":1,"7":4}})", R"(["a","b"])",
                         R"({"2":1,"7":4})"},
                        {R"({"ok":true,"points":5})", "null", "null"}};
  for (const Case& c : cases) {
    convert_plan(c.result);
    auto answer = call("run_batch_import", Json{{"input", "/d/x.las"}, {"projectPath", project.string()}});
    // Built as text, so the order of the keys is checked too. The project path goes in unescaped,
    // which works as long as the sandbox path has no character that JSON would escape.
    EXPECT_EQ(answer->text, R"({"classes":)" + std::string(c.classes) + R"(,"dropped_extra":)" + std::string(c.dropped) +
                                R"(,"ok":true,"points":5,"project_path":")" + project.string() + R"(","warnings":["w1"]})");
    EXPECT_EQ(box.record()["argv"], Json({script, "/d/x.las", (batch / "data.copc.laz").string()}));
    // The working file is not needed once its bytes are in the bundle, which the next check reads
    // back.
    EXPECT_FALSE(fs::exists(batch));
    EXPECT_EQ(copc_of(project), converted);
    // No page opens a batch's project after its import: the counts go into its document.
    const Json document = document_of(project);
    // `document` is const, and reading a missing key of a const object is not allowed, hence the
    // test with `contains`.
    EXPECT_EQ(document.contains("importClasses") ? document["importClasses"] : Json(nullptr), Json::parse(c.classes));
  }
}

// The batch runs the check the page runs before an import: what it refuses is not converted.
TEST_F(ImportTest, BatchImportRefusesWhatTheCheckRefuses) {
  struct Case { const char* check; std::string error; };
  // A list of errors is joined with " / ", a single `error` is used as it stands, and a result
  // that is no object gets a general message. The third case is no refusal: "{}" marks it as the
  // one that must succeed, with a missing warning list turned into an empty one.
  const Case cases[] = {
      {R"({"ok":false,"errors":["x.las: a","x.las: b"],"warnings":[]})", "x.las: a / x.las: b"},
      {R"({"ok":false,"error":"usage"})", "usage"},
      {R"({"ok":true})", "{}"},
      {R"([1])", "確認失敗"},
  };
  for (const Case& c : cases) {
    // The conversion is scripted to succeed, so if it ran after a refusal, the project and the
    // recorded arguments would give it away.
    box.plan({{"check", {{"stdout", std::string(c.check) + "\n"}}}, {"write", {{{"arg", -1}, {"text", converted}}}},
              {"stdout", R"({"ok":true,"points":5})" "\n"}});
    auto answer = call("run_batch_import", Json{{"input", "/d/x.las"}, {"projectPath", project.string()}});
    if (c.error == "{}") {
      EXPECT_EQ(Json::parse(answer->text)["warnings"], Json::array()) << c.check;
      // Clears the project this case wrote, or the next refusal would seem to have left one.
      fs::remove(project);
      continue;
    }
    EXPECT_EQ(answer->text, c.error) << c.check;
    // The check is the last run on record, so no conversion followed it.
    EXPECT_EQ(box.record()["argv"], Json({script, "--check", "/d/x.las"})) << c.check;
    EXPECT_FALSE(fs::exists(project)) << c.check;
  }
}

TEST_F(ImportTest, BatchImportRemovesItsFolderWhenTheBundleCannotBeWritten) {
  convert_plan(R"({"ok":true,"points":5})");
  // Neither `no` nor `no/dir` exists, so the bundle has no folder to go into although the tool
  // reports success. The point is the cleanup on this way out, not the wording of the error.
  auto answer = call("run_batch_import", Json{{"input", "/d/x.las"}, {"projectPath", (box.root() / "no/dir/p.pcproj").string()}});
  EXPECT_EQ(answer->kind, Answer::Kind::error);
  EXPECT_FALSE(fs::exists(batch));
}

// A conversion, and the build anew of a COPC input whose copy the tool's check asks for.
TEST_F(ImportTest, CancellingABatchImportDeletesItsTemporaryOutput) {
  const std::string copc = testing::make_file(box.root() / "in.copc.laz", copc_file(10)).string();
  const Json rebuild = {{"stdout", R"({"ok":true,"points":10,"rebuild":true})" "\n"}};
  // The first input is converted straight away, so its `check_copy` answer stays empty. The second
  // reaches the conversion only after its copy was read and a rebuild was asked for. The lambda
  // below captures `input`, a structured binding, which C++20 permits.
  for (const auto& [input, copy_check] : {std::pair{std::string("/d/x.las"), Json::object()}, std::pair{copc, rebuild}}) {
    // Makes the output path with `.tmp` added, as a converter part way through its work would, and
    // then holds the run open.
    box.plan({{"check", {{"stdout", PASSED}}}, {"check_copy", copy_check}, {"touch", {{{"arg", -1}, {"suffix", ".tmp"}}}},
              {"sleep", 60}});
    auto answer = std::async(std::launch::async, [&] {
      return call("run_batch_import", Json{{"input", input}, {"projectPath", project.string()}});
    });
    // Waiting for this file, and not for the launcher's record, makes sure the cancel arrives
    // during the conversion: for the COPC input a record exists from the earlier runs.
    const fs::path tmp = batch / "data.copc.laz.tmp";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(tmp) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(tmp)) << input;
    call("cancel_job", Json::object());
    // Checked before the import's answer is fetched, so the file has to be gone by the time
    // `cancel_job` returns.
    EXPECT_FALSE(fs::exists(tmp)) << input;
    EXPECT_EQ(answer.get()->text, "python exit 137: ") << input;
    EXPECT_FALSE(fs::exists(project)) << input;
  }
}

// A bundle is never put in place of a folder, FIFO or device: such a project path is refused
// before the conversion starts, naming the path as given, and nothing is made beside it.
TEST_F(ImportTest, AProjectPathThatIsNoFileIsRefusedBeforeTheConversion) {
  // `make` puts the special file in place and says whether that worked; `what` is the word for its
  // kind in the refusal.
  struct Special { const char* id; std::function<bool(const fs::path&)> make; const char* what; };
  const Special cases[] = {
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }, "フォルダーです"},
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, "名前付きパイプです"},
      {"device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0; }, "装置です"},
      {"link_to_a_folder", [&](const fs::path& p) {
         // The link leads to a real folder, so it has to be judged by its target and refused as a
         // folder.
         fs::create_directories(box.root() / "elsewhere");
         fs::create_directory_symlink(box.root() / "elsewhere", p);
         return true; }, "フォルダーです"},
  };
  for (const Special& c : cases) {
    const fs::path path = box.root() / (std::string(c.id) + ".pcproj");
    // Making a device node takes privileges that an ordinary user lacks.
    if (!c.make(path)) continue;  // a device cannot be made here
    const std::string refusal = "「" + path.string() + "」は通常のファイルではありません（" + c.what + "）";
    // A record left by an earlier test case would look like a tool that ran in this one.
    fs::remove(box.record_path());
    convert_plan(R"({"ok":true,"points":5})");
    EXPECT_EQ(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", path.string()}})->text, refusal) << c.id;
    EXPECT_EQ(call("run_batch_import", Json{{"input", "/a.las"}, {"projectPath", path.string()}})->text, refusal) << c.id;
    EXPECT_FALSE(fs::exists(box.record_path())) << c.id;  // no tool ran
    // For the link this is the folder it leads to, so a lock or temporary could appear beside
    // either path; both places are checked. For the other kinds the two normally coincide.
    const fs::path beside = platform::resolved_path(path);
    for (const char* suffix : {".lock", ".tmp"}) {
      EXPECT_FALSE(fs::exists(path.string() + suffix)) << c.id << suffix;
      EXPECT_FALSE(fs::exists(beside.string() + suffix)) << c.id << suffix;
    }
    // The refusal also has to come before a working folder is made.
    EXPECT_EQ(working_folders(), std::vector<fs::path>()) << c.id;
  }
}

// The project-path check takes the lock of a new project; an import that fails or is
// cancelled before the bundle exists gives it back, so no lock file names a missing project.
TEST_F(ImportTest, AFailedImportGivesBackTheLockItTookForANewProject) {
  const fs::path lock_file = lock::lock_file_path(project);
  // A lock has two halves, the file beside the project and the entry in this process's registry.
  // Both are checked throughout, since one without the other would be a lock only half given back.
  auto lock_held = [&] { return lock::lock_registered(lock::process_lock_registry(), project); };
  // Runs an import on a second thread and cancels it once the tool has left its record. It relies
  // on the record being absent at the start, which the loop over the cases sees to.
  auto cancelled_import = [&] {
    box.plan({{"sleep", 60}});
    auto answer = std::async(std::launch::async, [&] {
      return call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}});
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(box.record_path()) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    call("cancel_job", Json::object());
    return answer.get();
  };
  struct Case { const char* name; std::function<std::optional<Answer>()> run; };
  const Case cases[] = {
      {"tool_error", [&] { convert_plan(R"({"ok":false,"error":"e"})");
                           return call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}}); }},
      {"batch_tool_error", [&] { convert_plan(R"({"ok":false,"error":"e"})");
                                 return call("run_batch_import", Json{{"input", "/a.las"}, {"projectPath", project.string()}}); }},
      {"copy_failure", [&] { return call("run_import", Json{{"inputs", {"/none.copc.laz"}}, {"projectPath", project.string()}}); }},
      {"cancelled", cancelled_import},
  };
  for (const Case& c : cases) {
    // `cancelled_import` waits for this file to appear. A record left by an earlier case would end
    // that wait at once, and the cancel could come before the tool runs.
    fs::remove(box.record_path());
    EXPECT_EQ(c.run()->kind, Answer::Kind::error) << c.name;
    EXPECT_FALSE(fs::exists(project)) << c.name;
    EXPECT_FALSE(fs::exists(lock_file)) << c.name;
    EXPECT_FALSE(lock_held()) << c.name;
  }

  // Over an existing bundle the lock stays with it, as after a successful import.
  testing::make_file(project, "an earlier project");
  convert_plan(R"({"ok":false,"error":"e"})");
  EXPECT_EQ(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->text, "e");
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_TRUE(lock_held());
  // Both halves go back to nothing, so that the successful import below has to take the lock
  // itself.
  lock::release_lock(lock::process_lock_registry(), project);
  fs::remove(project);
  convert_plan(R"({"ok":true,"points":5})");
  EXPECT_EQ(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->kind, Answer::Kind::json);
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_TRUE(lock_held());

  // A lock this process held before the import is not the import's to give back.
  fs::remove(project);
  // The lock from the successful import is still held while its project file is gone. The path
  // looks new again, so only the fact that the lock was held earlier can keep the failed import
  // from giving it back.
  convert_plan(R"({"ok":false,"error":"e"})");
  EXPECT_EQ(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->text, "e");
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_TRUE(lock_held());
  // Frees the lock so that it does not stay in the registry for tests that run later in this
  // process.
  lock::release_lock(lock::process_lock_registry(), project);
}

// No window shows a batch's projects: each lock a batch step takes is given back when the
// step ends, whatever its end; a lock the window held before stays the window's.
TEST_F(ImportTest, ABatchStepGivesBackTheLockItTook) {
  const fs::path lock_file = lock::lock_file_path(project);
  auto lock_held = [&] { return lock::lock_registered(lock::process_lock_registry(), project); };
  // `held_before` is both the starting state and the expected end state: a batch leaves the lock
  // just as it found it.
  struct Case { const char* name; const char* result; bool bundle_before; bool held_before; };
  // The third case differs from an interactive import, which keeps the lock when it fails over an
  // existing bundle. The last one stands for a project that is open in the window during the
  // batch.
  const Case cases[] = {
      {"written", R"({"ok":true,"points":5})", false, false},
      {"written_over_an_earlier_bundle", R"({"ok":true,"points":5})", true, false},
      {"failed_over_an_earlier_bundle", R"({"ok":false,"error":"e"})", true, false},
      {"open_in_the_window", R"({"ok":true,"points":5})", true, true},
  };
  for (const Case& c : cases) {
    fs::remove(project);
    if (c.bundle_before) testing::make_file(project, "an earlier project");
    // Taken through the same registry the command uses, so the batch finds the lock already held
    // by its own process.
    if (c.held_before) ASSERT_TRUE(lock::acquire_lock(lock::process_lock_registry(), project, false, std::nullopt).acquired);
    convert_plan(c.result);
    (void)call("run_batch_import", Json{{"input", "/a.las"}, {"projectPath", project.string()}});
    EXPECT_EQ(fs::exists(lock_file), c.held_before) << c.name;
    EXPECT_EQ(lock_held(), c.held_before) << c.name;
    // Needed for the last case, whose lock the batch rightly left in place.
    lock::release_lock(lock::process_lock_registry(), project);
  }
}

// An import killed after it took the lock of a project it never wrote leaves the lock, its
// temporary and its mark; the next import removes that lock and temporary, and only those:
// beside a project written since, only while the lock still names the killed writer.
TEST_F(ImportTest, TheNextImportRemovesTheLockOfAKilledImport) {
  const auto dead = testing::ended_instance();
  // `holder` is who the lock names and `goes` whether the lock and the temporary are expected to
  // disappear.
  struct Case { const char* name; lock::Holder holder; bool project_written; bool goes; };
  // The mark always carries the pid of `dead`. In the third case the lock names a different ended
  // instance, so it is no longer the killed import's. The last has the same pid on another
  // computer, which shows that a matching pid alone is not enough.
  const Case cases[] = {
      {"killed_before_the_bundle", dead, false, true},
      // Killed as it rebuilt a project that exists: its temporary goes as well.
      {"bundle_written", dead, true, true},
      {"lock_taken_over_since", testing::ended_instance(), false, false},
      {"another_computer", testing::holder("other-pc", dead.pid, testing::now_seconds()), false, false},
  };
  for (const Case& c : cases) {
    // Each case has a project of its own, so that files that rightly stay do not reach into the
    // next case.
    const fs::path killed = box.root() / (std::string(c.name) + ".pcproj");
    if (c.project_written) testing::make_file(killed, "a project");
    testing::write_lock(killed, c.holder);
    const fs::path temp = killed.string() + ".tmp";
    testing::make_file(temp, "half a bundle");
    // The mark ties the killed process to the path it was writing. It holds the resolved path, so
    // a link on the way to the sandbox does not matter.
    const fs::path mark = testing::plant_mark(dead.pid, testing::mark_text(1, platform::resolved_path(killed).string()));
    convert_plan(R"({"ok":true,"points":5})");
    // This import writes a different project; clearing up after the killed one is a side effect
    // and must not keep it from succeeding.
    EXPECT_EQ(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->kind,
              Answer::Kind::json) << c.name;
    EXPECT_EQ(fs::exists(lock::lock_file_path(killed)), !c.goes) << c.name;
    EXPECT_EQ(fs::exists(temp), !c.goes) << c.name;
    // The mark goes in each case, even where the lock stays, so the same leftovers are not judged
    // again by later imports.
    EXPECT_FALSE(fs::exists(mark)) << c.name;
    lock::release_lock(lock::process_lock_registry(), project);
    fs::remove(project);
  }
}

TEST_F(ImportTest, AnImportNeverOverwritesABundleAnotherEditorHolds) {
  const std::string original = testing::ramp(1000, 9);
  struct Case { lock::Holder holder; std::string error; };
  // The first holder is another instance, the second a user on another computer, whom the message
  // names. That lock is an hour old (3600 seconds) and still has to be respected.
  const Case cases[] = {
      {testing::other_instance(), testing::SELF_DOUBLE},
      {testing::holder("other-pc", 42, testing::now_seconds() - 3600), testing::held_by("someone（other-pc）")},
  };
  for (const Case& c : cases) {
    testing::make_file(project, original);
    testing::write_lock(project, c.holder);
    // The conversion would succeed, so only the lock stands between these two commands and the
    // bundle.
    convert_plan(R"({"ok":true,"points":5})");
    EXPECT_EQ(call("run_import", Json{{"inputs", {"/a.las"}}, {"projectPath", project.string()}})->text, c.error);
    EXPECT_EQ(call("run_batch_import", Json{{"input", "/a.las"}, {"projectPath", project.string()}})->text, c.error);
    EXPECT_EQ(testing::read_file(project), original);
    // Both commands have to refuse before the tool starts, not after a conversion whose result
    // could not be stored.
    EXPECT_FALSE(fs::exists(box.record_path()));
  }
}

}  // namespace
}  // namespace lumivex::commands
