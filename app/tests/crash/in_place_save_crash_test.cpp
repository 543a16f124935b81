// A kill at every write of an in-place save of "project.json": the save runs in a child
// whose Nth write (or rename, unlink, fsync) writes a third of its bytes and ends the process,
// for N = 0, 1, ... until a save gets through. After each kill the bundle must open with
// the whole old or the whole new document, and the next save must leave it whole again.
// The same calls failing instead, one at a time, must each be told as the bundle's.
// The writes are intercepted with the linker's --wrap, so the core is the real one.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bundle/bundle_reader.hpp"
#include "bundle/bundle_writer.hpp"
#include "bundle/layout.hpp"
#include "bundle/project_text.hpp"
#include "bundle/project_update.hpp"
#include "bundle/update_journal.hpp"
#include "support/scratch.hpp"

namespace {

constexpr int KILLED = 77;
std::atomic<long> budget{-1};               // writes left before the kill; -1: none
std::atomic<int> failure{0};                // what the call at the end of the budget fails with; 0: a kill
std::atomic<unsigned long long> written{0};  // bytes written through write and pwrite

// True when this call is the one to be killed at.
bool kill_now() {
  long left = budget.load();
  if (left < 0) return false;
  budget = left - 1;
  return left == 0;
}

// At the call the budget ends: true when it is to fail (errno set); else the process ends,
// after `partly` (what the call gets done first).
template <class Partly>
bool ends_here(Partly partly) {
  if (!kill_now()) return false;
  if (failure != 0) {
    errno = failure;
    return true;
  }
  partly();
  ::_exit(KILLED);
}

}  // namespace

extern "C" {
ssize_t __real_write(int fd, const void* buf, size_t n);
ssize_t __real_pwrite(int fd, const void* buf, size_t n, off_t offset);
ssize_t __real_pwrite64(int fd, const void* buf, size_t n, off_t offset);
int __real_rename(const char* from, const char* to);
int __real_unlink(const char* path);
int __real_fsync(int fd);

ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  if (ends_here([&] { if (n > 1) __real_write(fd, buf, n / 3); })) return -1;
  const ssize_t w = __real_write(fd, buf, n);
  if (w > 0) written += static_cast<unsigned long long>(w);
  return w;
}
ssize_t __wrap_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (ends_here([&] { if (n > 1) __real_pwrite(fd, buf, n / 3, offset); })) return -1;
  const ssize_t w = __real_pwrite(fd, buf, n, offset);
  if (w > 0) written += static_cast<unsigned long long>(w);
  return w;
}
ssize_t __wrap_pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  return __wrap_pwrite(fd, buf, n, offset);
}
int __wrap_rename(const char* from, const char* to) {
  if (ends_here([] {})) return -1;
  return __real_rename(from, to);
}
int __wrap_unlink(const char* path) {
  if (ends_here([] {})) return -1;
  return __real_unlink(path);
}
int __wrap_fsync(int fd) {
  if (ends_here([] {})) return -1;
  return __real_fsync(fd);
}
}

namespace lumivex::bundle {
namespace {

using json::Json;
using lumivex::testing::read_file;
using lumivex::testing::write_file;

// A document with a long edit log, so that any mix of two texts is no JSON at all.
Json document(int edits, const std::string& tag) {
  Json log = Json::array();
  for (int i = 0; i < edits; ++i)
    log.push_back({{"ops", {{{"op", "class"}, {"tag", tag}, {"n", i}}}}});
  return {{"classes", Json::object()}, {"editLog", log}};
}

class InPlaceSaveCrash : public lumivex::testing::Scratch {
 protected:
  std::filesystem::path bundle() const { return path("site.pcproj"); }

  void write_bundle_with(const Json& project, std::size_t copc_size) {
    write_file(path("points.copc.laz"), std::string(copc_size, 'c'));
    auto written = bundle_from_copc(bundle(), project, path("points.copc.laz"));
    ASSERT_TRUE(written) << written.error();
  }

  Result<Json> read_document() {
    auto opened = open_bundle(bundle());
    if (!opened) return platform::Failure{opened.error()};
    return read_project_json(bundle(), opened->archive);
  }

  // The stored document agrees with both CRC-32s: the archive reader checks them.
  bool checksums_agree() {
    auto opened = open_bundle(bundle());
    if (!opened) return false;
    auto entry = opened->archive.find(PROJECT_MEMBER);
    return entry && opened->archive.read_member(**entry, [](const char*, std::size_t) {
      return Result<void>();
    });
  }

  // The save in a child killed at write `kill_at`; the child's exit status.
  int save_in_child(const Json& project, long kill_at) {
    const pid_t child = ::fork();
    if (child == 0) {
      budget = kill_at;
      auto saved = save_project_json(bundle(), project, path("cache"));
      ::_exit(saved ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(InPlaceSaveCrash, AKillAtEveryWriteLeavesTheWholeOldOrTheWholeNewDocument) {
  const Json old_doc = document(20000, "old");
  const Json new_doc = document(15000, "new");
  const Json later_doc = document(10, "later");
  write_bundle_with(old_doc, 4096);
  const std::string pristine = read_file(bundle());

  int kills = 0;
  for (long kill_at = 0;; ++kill_at) {
    ASSERT_LT(kill_at, 200) << "the save never got through";
    write_file(bundle(), pristine);
    remove_journal(bundle());
    const int status = save_in_child(new_doc, kill_at);
    ASSERT_TRUE(status == KILLED || status == 0) << "write " << kill_at << ": status " << status;

    auto read = read_document();
    ASSERT_TRUE(read) << "write " << kill_at << ": " << read.error();
    EXPECT_TRUE(*read == old_doc || *read == new_doc) << "write " << kill_at << ": a mixed document";
    if (status == 0) {
      EXPECT_EQ(*read, new_doc);
      EXPECT_TRUE(checksums_agree());
      break;
    }
    ++kills;
    // The next save finishes or drops what the killed one left, and the bundle is whole.
    auto saved = save_project_json(bundle(), later_doc, path("cache"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->way, SaveWay::in_place);
    EXPECT_EQ(*read_document(), later_doc);
    EXPECT_TRUE(checksums_agree()) << "write " << kill_at << ": a stale CRC-32";
    EXPECT_FALSE(std::filesystem::exists(journal_path(bundle())));
  }
  EXPECT_GE(kills, 6);  // the journal's and the bundle's writes were each a kill point
}

// A save whose write fails anywhere, in place or rebuilding the bundle, says so of the bundle:
// never of its journal, its temporary or the folder its members go through in the cache; so does
// the warning of one saved that could not be made sure of.
TEST_F(InPlaceSaveCrash, AWriteThatFailsAnywhereIsToldAsTheBundles) {
  struct Way { const char* id; Json project; SaveWay way; };
  const Json old_doc = document(20000, "old");
  const Way ways[] = {{"in_place", document(15000, "new"), SaveWay::in_place},
                      {"rebuilt", document(60000, "larger than the room"), SaveWay::rebuilt}};
  for (const Way& w : ways) {
    write_bundle_with(old_doc, 4096);
    const std::string pristine = read_file(bundle());
    int failures = 0;
    for (long fail_at = 0;; ++fail_at) {
      ASSERT_LT(fail_at, 200) << w.id << ": the save never got through";
      write_file(bundle(), pristine);
      remove_journal(bundle());
      failure = EIO;
      budget = fail_at;
      auto saved = save_project_json(bundle(), w.project, path("cache"));
      budget = -1;
      failure = 0;
      // What the reply says is what the bundle holds: the new document when it says saved
      // (also with a warning), else the old one, and after the lock take's finishing alike.
      for (const char* moment : {"read", "finished"}) {
        if (moment != std::string("read")) ASSERT_TRUE(finish_pending_update(bundle()));
        auto read = read_document();
        ASSERT_TRUE(read) << w.id << ", call " << fail_at << ": " << read.error();
        EXPECT_EQ(*read, saved ? w.project : old_doc) << w.id << ", call " << fail_at << ", " << moment;
      }
      if (saved) EXPECT_EQ(saved->way, w.way) << w.id;
      if (saved && !saved->warning) break;
      // A save the journal holds, or whose folder would not be synced, stands, and the warning
      // says so of the bundle.
      ++failures;
      const std::string& told = saved ? *saved->warning : saved.error();
      EXPECT_NE(told.find("site.pcproj"), std::string::npos) << w.id << ", call " << fail_at << ": " << told;
      for (const char* internal : {".journal", ".tmp", "reembed", "data.copc.laz"})
        EXPECT_EQ(told.find(internal), std::string::npos) << w.id << ", call " << fail_at << ": " << told;
    }
    EXPECT_GE(failures, 4) << w.id;
  }
}

// Only the document's member and its journal are written: the cost of a save does not
// grow with the point data.
TEST_F(InPlaceSaveCrash, AnInPlaceSaveWritesTheSameBytesWhateverTheBundleSize) {
  const Json project = document(100, "p");
  unsigned long long bytes[2];
  int i = 0;
  for (std::size_t copc_size : {std::size_t{1} << 10, std::size_t{64} << 20}) {
    write_bundle_with(document(1, "first"), copc_size);
    written = 0;
    auto saved = save_project_json(bundle(), project, path("cache"));
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->way, SaveWay::in_place);
    bytes[i++] = written.load();
  }
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_LT(bytes[1], 3 * MIN_PROJECT_MEMBER_SIZE);
}

}  // namespace
}  // namespace lumivex::bundle
