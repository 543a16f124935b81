// A member copied from a file in pieces: its bytes, size and CRC-32 are those of the range
// copied, whatever the piece size, taken from zlib over the whole range at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <zlib.h>

#include <optional>

#include "bundle/zip_reader.hpp"
#include "bundle/zip_writer.hpp"
#include "platform/file.hpp"
#include "support/scratch.hpp"

namespace lumivex::bundle {
namespace {

using testing::ramp;
using testing::read_file;
using testing::write_file;

// Copies a range of a patterned source file into a one-member archive, then reopens the archive
// and compares the member with the same range cut from the source by substr. Ranges inside the
// source must match byte for byte; one that runs past its end must be refused with a message.
// SOURCE is 5 * 4096 + 123 = 20603 bytes, so a copy of the whole file ends on a short piece of
// 123.
constexpr std::uint64_t PIECE = 4096;
constexpr std::size_t SOURCE = 5 * PIECE + 123;

struct CopyCase {
  const char* id;
  std::uint64_t offset;
  std::optional<std::uint64_t> length;
  friend void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.id; }
};

class MemberCopy : public lumivex::testing::Scratch {
 protected:
  // The archive of one member copied from the source file; the reply of the copy.
  Result<void> copy_into_archive(const CopyCase& c) {
    write_file(path("source"), ramp(SOURCE, 7));
    auto source = platform::open_file(path("source"), O_RDONLY);
    auto out = platform::open_file(path("a.zip"), O_WRONLY | O_CREAT | O_TRUNC);
    ZipWriter zip(out->get(), platform::system_clock());
    EXPECT_TRUE(zip.start_member("m", true));
    auto copied = zip.copy(source->get(), c.offset, c.length, PIECE);
    // After a failed copy the archive stays unfinished and the error goes back to the test. The
    // checks here are EXPECT because ASSERT needs a function returning void.
    if (copied) EXPECT_TRUE(zip.finish());
    return copied;
  }
};

class CopiedRange : public MemberCopy, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopiedRange, HoldsItsBytesWithTheirChecksum) {
  const CopyCase& c = GetParam();
  ASSERT_TRUE(copy_into_archive(c));
  const std::string source = read_file(path("source"));
  // An offset equal to SOURCE is still valid for substr and gives an empty range; one byte further
  // would throw.
  const std::string range = source.substr(c.offset, c.length ? *c.length : std::string::npos);
  auto fd = platform::open_file(path("a.zip"), O_RDONLY);
  auto archive = ZipArchive::read(fd->get(), path("a.zip"));
  ASSERT_TRUE(archive);
  const ZipEntry& entry = archive->entries().at(0);
  EXPECT_EQ(entry.size, range.size());
  EXPECT_EQ(entry.crc, ::crc32(0, reinterpret_cast<const Bytef*>(range.data()),
                               static_cast<uInt>(range.size())));
  EXPECT_EQ(read_file(path("a.zip")).substr(entry.data_offset, range.size()), range);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, CopiedRange,
    ::testing::Values(CopyCase{"whole_file_in_pieces_and_a_rest", 0, std::nullopt},
                      CopyCase{"from_an_offset_to_the_end", 1000, std::nullopt},
                      CopyCase{"a_range_of_whole_pieces", 3, 3 * PIECE},
                      CopyCase{"a_range_shorter_than_a_piece", 17, 100},
                      CopyCase{"nothing", SOURCE, std::nullopt}),
    [](const auto& info) { return std::string(info.param.id); });

TEST_F(MemberCopy, IsRefusedWhenTheSourceEndsBeforeItsLength) {
  // From offset 4096 there are 20603 - 4096 = 16507 bytes left, 4096 fewer than the length asked
  // for.
  auto copied = copy_into_archive(CopyCase{"past_the_end", PIECE, SOURCE});
  ASSERT_FALSE(copied);
  // copy is handed no path, yet its message has to name the source file.
  EXPECT_EQ(copied.error(), "「" + path("source").string() + "」が途中で終わっています");
}

}  // namespace
}  // namespace lumivex::bundle
