/*
 * Checks the parsers of memory and page-fault counters, the filter for links, the search for
 * licence notices and the opening of links and files by the desktop's default handler. Some tests
 * call the parsing and lookup functions directly with made-up input; the others go through call()
 * by command name and look at the text of the answer. Tests that touch files build them under the
 * root of a Sandbox made first. The opening tests put a small script in place as the handler and
 * wait for the file it writes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/call.hpp"
#include "json/json.hpp"
#include "platform/folders.hpp"
#include "runner/sandbox.hpp"
#include "system/default_handler.hpp"
#include "commands/system_commands.hpp"
#include "system/memory_status.hpp"
#include "system/notices.hpp"
#include "system/page_reads.hpp"

namespace lumivex::system {
namespace {
namespace fs = std::filesystem;
using commands::Answer;
using json::Json;
using testing::call;

// avail_mb comes from MemAvailable, cut down to whole mebibytes: 8388607 / 1024 = 8191.99 gives
// 8191. Had MemFree been used, its 1 kB would give 0. The load is just above one half (8388609 of
// 16777216 kB) and must still read 50, not 51.
TEST(MemoryStatus, WholeMebibytesAndLoad) {
  const auto status = parse_meminfo("MemTotal:       16777216 kB\nMemFree: 1 kB\nMemAvailable:    8388607 kB\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->total_mb, 16384u);
  EXPECT_EQ(status->avail_mb, 8191u);  // one KiB short of 8 GiB
  EXPECT_EQ(status->load_pct, 50u);
  // Less than one mebibyte is a valid result of 0, while a missing MemAvailable line below gives
  // no result at all.
  EXPECT_EQ(parse_meminfo("MemTotal: 1024 kB\nMemAvailable: 1023 kB\n")->avail_mb, 0u);
  EXPECT_FALSE(parse_meminfo("MemTotal: 1024 kB\n"));
  EXPECT_FALSE(parse_meminfo(""));
}

TEST(PageReads, TheRateOfMajorFaultsBetweenTwoCalls) {
  // The counter's name must match as a whole: pgfault before it is skipped, and the longer
  // pgmajfaults below is not taken for it.
  EXPECT_EQ(parse_major_faults("pgfault 5\npgmajfault 1234\n"), 1234u);
  EXPECT_FALSE(parse_major_faults("pgmajfaults 1\n"));
  testing::Sandbox box;
  const fs::path vmstat = box.root() / "vmstat";
  testing::write_file(vmstat, "pgmajfault 100\n");
  // 100 reads over the time between the two calls: at least the 100 ms slept, at most the
  // time around both calls, however busy the machine.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(page_reads_per_sec(vmstat));  // the first call takes the first sample
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The counter grows by 100 between the samples; the rate is that difference over the time
  // passed, not the counter's value.
  testing::write_file(vmstat, "pgmajfault 200\n");
  const auto rate = page_reads_per_sec(vmstat);
  const std::chrono::duration<double> around = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(rate);
  // The measured interval lies inside `around`, so the rate cannot be lower than 100 / around:
  // with 0.25 s around both calls, at least 400. The factor leaves room for rounding.
  EXPECT_GE(*rate, 100.0 / around.count() * 0.999);
  // At least 0.1 s passed between the samples, so the rate is at most 100 / 0.1 = 1000.
  EXPECT_LE(*rate, 1000.0 * 1.001);
}

TEST(MemoryPressure, TheFirstCallHasNoPageReadsTheNextOneHas) {
  testing::Sandbox box;
  const Json first = Json::parse(call("memory_pressure", Json::object())->text);
  // Without an earlier sample the rate is null, which keeps "not known yet" apart from a rate of
  // zero.
  EXPECT_TRUE(first["pageReads"].is_null());
  EXPECT_GT(first["totalMb"].get<std::uint64_t>(), 0u);
  const Json second = Json::parse(call("memory_pressure", Json::object())->text);
  // The rate stays a floating-point number even when no page was read in between, so zero is
  // accepted below.
  EXPECT_TRUE(second["pageReads"].is_number_float());
  EXPECT_GE(second["pageReads"].get<double>(), 0.0);
}

TEST(OpenableLink, OnlyHttpAndHttpsByteForByte) {
  // Only the prefix counts: a bare scheme with nothing behind it passes.
  for (const char* url : {"https://example.org/a", "http://", "https://"}) EXPECT_TRUE(openable_link(url)) << url;
  // Upper case, a leading space, a single slash and a cut-off scheme are all refused, as nothing
  // is trimmed or folded first.
  for (const char* url : {"HTTP://x", "Https://x", " https://x", "ftp://x", "http:/x", "file:///etc", "", "http"})
    EXPECT_FALSE(openable_link(url)) << url;
}

TEST(Notices, TheSummaryIsPassedOnAsText) {
  testing::Sandbox box;
  // dump() adds the quotes of a JSON string: the answer is one string holding the summary, not the
  // bare text.
  EXPECT_EQ(call("third_party_summary", Json::object())->text, Json("licences: 日本").dump());
}

TEST(Notices, TheFolderBesideTheProgramWinsOverThePortableOne) {
  testing::Sandbox box;
  const fs::path exe = box.root() / "bin/lumivex";
  const fs::path portable = platform::cache_dir().parent_path() / "portable/resources";
  // Neither folder exists yet, and neither does the program file: only its path is needed for the
  // lookup.
  EXPECT_FALSE(notices_path_beside(exe));
  fs::create_directories(portable);
  EXPECT_EQ(notices_path_beside(exe), portable);
  // The portable folder is still there at this point, so the next check shows which of the two is
  // preferred.
  fs::create_directories(box.root() / "bin/resources");
  EXPECT_EQ(notices_path_beside(exe), box.root() / "bin/resources");
}

TEST(Notices, MissingFoldersFilesAndInvalidText) {
  testing::Sandbox box;
  using commands::open_notices_in;
  using commands::third_party_summary_in;
  // nullopt stands for no resources folder. Opening the notices is then an error, while the
  // summary is still a success with an empty list.
  EXPECT_EQ(open_notices_in(std::nullopt).error(), "ライセンス本文は配布版に同梱されています（開発ビルドでは開けません）");
  EXPECT_EQ(*third_party_summary_in(std::nullopt), "[]");
  EXPECT_EQ(open_notices_in(box.root()).error(), "THIRD-PARTY-NOTICES.txt が見つかりません");
  EXPECT_EQ(*third_party_summary_in(box.root()), "[]");
  fs::create_directories(box.root() / "THIRD-PARTY-NOTICES.txt");  // a folder is no notices file
  EXPECT_EQ(open_notices_in(box.root()).error(), "THIRD-PARTY-NOTICES.txt が見つかりません");
  // The byte 0xff never occurs in UTF-8. A summary that exists but cannot be read as text is an
  // error, unlike a missing one, which gives "[]".
  testing::write_file(box.root() / "third-party-summary.json", "[\"\xff\"]");
  EXPECT_TRUE(third_party_summary_in(box.root()).error().starts_with("ライセンス一覧を読めません: "));
}

// GIO's default handlers come from the XDG folders: a test handler records what it was
// asked to open.
class DefaultHandlerTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  fs::path opened = box.root() / "opened.txt";

  // Writes the three parts GIO needs: the script, the desktop entry that starts it and the list
  // that makes the entry the default. A test that leaves this out has no handler.
  void install_handler() {
    const fs::path apps = box.root() / "data/applications";
    fs::create_directories(apps);
    const fs::path recorder = box.root() / "record.sh";
    // The script writes to a .part file and renames it, so wait_opened(), which only looks for the
    // final name, cannot read a half-written record.
    testing::write_file(recorder, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + ".part' && mv '" +
                                          opened.string() + ".part' '" + opened.string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    // %u passes a single URL or file as the script's first argument. text/plain is listed for the
    // notices file, the two schemes for links.
    testing::write_file(apps / "lumivex-test-open.desktop",
                            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/plain;\n");
    fs::create_directories(box.root() / "config");
    testing::write_file(box.root() / "config/mimeapps.list",
                            "[Default Applications]\nx-scheme-handler/http=lumivex-test-open.desktop\n"
                            "x-scheme-handler/https=lumivex-test-open.desktop\ntext/plain=lumivex-test-open.desktop\n");
  }
  // Both lists of system folders point to a folder that is not created, so handlers installed on
  // the machine cannot answer in place of the recorder.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (box.root() / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (box.root() / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (box.root() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (box.root() / "none").c_str(), 1);
  }
  // The handler is a process of its own and may finish after the command has answered, hence the
  // polling, for at most 10 s.
  std::string wait_opened() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(opened) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return testing::read_file(opened);
  }
};

TEST_F(DefaultHandlerTest, LinksAndNoticesGoToTheDefaultHandler) {
  install_handler();
  auto link = call("open_external", Json{{"url", "https://example.invalid/a?b=1"}});
  ASSERT_EQ(link->text, "null") << link->text;
  EXPECT_EQ(wait_opened(), "https://example.invalid/a?b=1");
  // Without this the next wait_opened() would find the first record and return the link at once.
  fs::remove(opened);
  auto notices = call("open_notices", Json::object());
  ASSERT_EQ(notices->text, "null") << notices->text;
  const fs::path file = *platform::resources_dir() / "THIRD-PARTY-NOTICES.txt";
  const std::string got = wait_opened();
  // A handler may be given a local file as a URI or as a plain path; both name the same file.
  EXPECT_TRUE(got == "file://" + file.string() || got == file.string()) << got;
}

// install_handler() is not called here, so the link passes the scheme check and fails at the
// handler.
TEST_F(DefaultHandlerTest, WithoutAHandlerTheLinkCannotBeOpened) {
  auto answer = call("open_external", Json{{"url", "http://example.invalid/"}});
  EXPECT_EQ(answer->kind, Answer::Kind::error);
  EXPECT_TRUE(answer->text.starts_with("URL を開けません: ")) << answer->text;
  // The scheme is checked first: the upper-case link gets the message about schemes, not the one
  // about opening.
  EXPECT_EQ(call("open_external", Json{{"url", "HTTPS://x"}})->text, "http(s) の URL のみ開けます");
}

}  // namespace
}  // namespace lumivex::system
