// What a killed in-place save can leave, and the one rule every reader and every writer
// applies to it: the document a reader shows is the one the bundle holds once a lock
// take (or the next save) has finished or discarded the journal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "bundle/bundle_reader.hpp"
#include "bundle/bundle_writer.hpp"
#include "bundle/layout.hpp"
#include "bundle/project_text.hpp"
#include "bundle/update_journal.hpp"
#include "bundle/zip_format.hpp"
#include "support/scratch.hpp"

namespace lumivex::bundle {
namespace {

namespace fs = std::filesystem;
using lumivex::testing::read_file;
using lumivex::testing::write_file;

const nlohmann::json OLD_DOC = {{"v", "old"}};
const nlohmann::json NEW_DOC = {{"v", "new"}};
const nlohmann::json OTHER_DOC = {{"v", "other"}};

class JournalRule : public lumivex::testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    write_file(path("c.laz"), std::string(4096, 'c'));
    ASSERT_TRUE(bundle_from_copc(bundle(), OLD_DOC, path("c.laz")));
  }
  fs::path bundle() const { return path("p.pcproj"); }

  // The update of the stored document to `project`, as an in-place save makes it.
  PendingUpdate update_to(const nlohmann::json& project) {
    auto opened = open_bundle(bundle());
    const ZipEntry& e = **opened->archive.find(PROJECT_MEMBER);
    PendingUpdate u{e.data_offset, e.size, e.header_offset + 14, e.central_offset + 16, 0, e.crc,
                    *project_text(project, bundle())};
    std::string padded = u.text;
    padded.resize(static_cast<std::size_t>(e.size), ' ');
    u.crc = crc32_update(0, padded.data(), padded.size());
    return u;
  }

  nlohmann::json read_document() {
    auto opened = open_bundle(bundle());
    auto read = read_project_json(bundle(), opened->archive);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : nlohmann::json();
  }

  bool checksums_agree() {
    auto opened = open_bundle(bundle());
    return opened && opened->archive.read_member(**opened->archive.find(PROJECT_MEMBER),
                                                 [](const char*, std::size_t) { return platform::Result<void>(); });
  }
};

struct Left {
  const char* id;
  // What the killed save left: given the bundle open for writing and its update to NEW_DOC.
  std::function<void(const fs::path& bundle, int fd, const PendingUpdate& update)> leave;
  const nlohmann::json* shown;
  friend void PrintTo(const Left& c, std::ostream* os) { *os << c.id; }
};

class WhatAKilledSaveLeft : public JournalRule, public ::testing::WithParamInterface<Left> {};

TEST_P(WhatAKilledSaveLeft, ReadsTheSameBeforeAndAfterTheLockTake) {
  const PendingUpdate update = update_to(NEW_DOC);
  {
    auto fd = platform::open_regular(bundle(), O_RDWR);
    ASSERT_TRUE(fd);
    GetParam().leave(bundle(), fd->get(), update);
  }
  EXPECT_EQ(read_document(), *GetParam().shown);
  ASSERT_TRUE(finish_pending_update(bundle()));  // what a lock take does
  EXPECT_EQ(read_document(), *GetParam().shown);
  EXPECT_TRUE(checksums_agree());
  EXPECT_FALSE(fs::exists(journal_path(bundle())));
}

void journal(const fs::path& bundle, int fd, const PendingUpdate& update) {
  ASSERT_TRUE(write_journal(bundle, fd, update));
}

INSTANTIATE_TEST_SUITE_P(
    Journal, WhatAKilledSaveLeft,
    ::testing::Values(
        // Whole on the disk before the bundle is touched: the save stands.
        Left{"journal_written_bundle_untouched", journal, &NEW_DOC},
        Left{"document_half_written",
             [](const fs::path& b, int fd, const PendingUpdate& u) {
               journal(b, fd, u);
               ASSERT_TRUE(platform::pwrite_all(fd, u.text.data(), u.text.size() / 2, u.data_offset));
             },
             &NEW_DOC},
        Left{"update_applied_journal_left",
             [](const fs::path& b, int fd, const PendingUpdate& u) {
               journal(b, fd, u);
               ASSERT_TRUE(apply_update(fd, u));
             },
             &NEW_DOC},
        // Not committed: discarded, never read.
        Left{"journal_cut_short",
             [](const fs::path& b, int fd, const PendingUpdate& u) {
               journal(b, fd, u);
               ASSERT_EQ(::truncate(journal_path(b).c_str(), 100), 0);
             },
             &OLD_DOC},
        Left{"journal_of_a_bundle_since_replaced",
             [](const fs::path& b, int fd, const PendingUpdate& u) {
               journal(b, fd, u);
               const std::string journal_bytes = read_file(journal_path(b));
               fs::copy_file(b, b.string() + ".copy");
               fs::rename(b.string() + ".copy", b);
               write_file(journal_path(b), journal_bytes);
             },
             &OLD_DOC},
        Left{"journal_of_a_document_since_replaced",
             [](const fs::path& b, int fd, const PendingUpdate& u) {
               journal(b, fd, u);
               // Another writer's update in place, which knew nothing of the journal.
               PendingUpdate other = u;
               other.text = R"({"v": "other"})";
               std::string padded = other.text;
               padded.resize(static_cast<std::size_t>(u.member_size), ' ');
               other.crc = crc32_update(0, padded.data(), padded.size());
               ASSERT_TRUE(apply_update(fd, other));
             },
             &OTHER_DOC}),
    [](const auto& info) { return std::string(info.param.id); });

// A journal for a document larger than the program ever pads one to was not written by a
// save: it is not committed, so no reader shows it and no lock take writes its padding.
TEST_F(JournalRule, AJournalForADocumentPastTheBoundIsNotCommitted) {
  auto opened = open_bundle(bundle());
  ASSERT_TRUE(opened);
  ZipEntry document = **opened->archive.find(PROJECT_MEMBER);
  for (const std::uint64_t size : {MAX_PROJECT_MEMBER, MAX_PROJECT_MEMBER + 1}) {
    document.size = size;
    PendingUpdate update = update_to(NEW_DOC);
    update.member_size = size;
    auto fd = platform::open_regular(bundle(), O_RDONLY);
    ASSERT_TRUE(write_journal(bundle(), fd->get(), update));
    EXPECT_EQ(committed_update(bundle(), fd->get(), document).has_value(), size == MAX_PROJECT_MEMBER) << size;
    remove_journal(bundle());
  }
}

}  // namespace
}  // namespace lumivex::bundle
