// A bounded fuzz run in the default suite: seeded mutations of valid bundles, project
// documents and lock records go through the fuzz targets in a child process with a
// memory ceiling and a time limit per input, so a crash, a hang or an allocation sized
// by a corrupt header fails it and names the input. LUMIVEX_FUZZ_SCALE multiplies the
// rounds (the slow run uses it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bundle/zip_writer.hpp"
#include "fuzz/targets.hpp"
#include "lock/holder.hpp"
#include "platform/file.hpp"
#include "support/scratch.hpp"
#include "support/zip_fixture.hpp"

namespace lumivex::fuzz {
namespace {

using lumivex::testing::build_zip;
using lumivex::testing::ramp;
using lumivex::testing::read_file;

// No input may make the readers hold more than this, nor take longer than this.
constexpr rlim_t MEMORY_CEILING = 1ull << 30;
constexpr unsigned SECONDS_PER_INPUT = 10;

using Target = int (*)(const std::uint8_t*, std::size_t);

int scale() {
  const char* text = std::getenv("LUMIVEX_FUZZ_SCALE");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 1;
}

std::string mutate(std::string s, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    const std::size_t at = rng() % s.size();
    switch (rng() % 8) {
      case 0: s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;
      case 1: s[at] = "\x00\xff\x7f\x80"[rng() % 4]; break;
      case 2:  // a 32-bit field set to an extreme
        for (std::size_t k = at; k < std::min(s.size(), at + 4); ++k)
          s[k] = rng() % 2 ? '\xff' : static_cast<char>(rng());
        break;
      case 3: s.resize(at); break;
      case 4: s.insert(at, s.substr(rng() % s.size(), rng() % 64)); break;
      case 5: s.erase(at, rng() % 16); break;
      case 6: {  // nesting, shallow or far beyond any bound
        static const char* const openers[] = {"[", "{\"a\":", "[{\"b\":["};
        const char* opener = openers[rng() % 3];
        std::string run;
        for (std::size_t n = rng() % 2 ? rng() % 600 : rng() % 100000; n > 0; --n) run += opener;
        s.insert(at, run);
        break;
      }
      default: s.insert(at, 1, static_cast<char>(rng())); break;
    }
  }
  return s;
}

// What the child is working on, shared with the parent, which keeps it on a failure.
struct CurrentInput {
  static constexpr std::size_t CAPACITY = 4 << 20;
  int index;
  std::size_t size;
  char bytes[CAPACITY];
};

// Runs every mutation in a child; true when the child got through all of them. On a
// failure the input is kept beside the test for reproduction and its number reported.
bool survives(const std::vector<std::string>& seeds, Target target, int rounds) {
  rounds *= scale();
  auto* current = static_cast<CurrentInput*>(::mmap(nullptr, sizeof(CurrentInput),
                                                    PROT_READ | PROT_WRITE,
                                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  current->index = -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit ceiling{MEMORY_CEILING, MEMORY_CEILING};
    ::setrlimit(RLIMIT_AS, &ceiling);
    std::mt19937 rng(20240305);
    auto run = [&](int index, const std::string& input) {
      current->index = index;
      current->size = std::min(input.size(), CurrentInput::CAPACITY);
      std::memcpy(current->bytes, input.data(), current->size);
      ::alarm(SECONDS_PER_INPUT);
      target(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    };
    int index = 0;
    for (const std::string& seed : seeds) run(index++, seed);
    for (int i = 0; i < rounds; ++i) run(index++, mutate(seeds[i % seeds.size()], rng));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    const std::string kept = ::testing::TempDir() + "fuzz-failing-input";
    lumivex::testing::write_file(kept, std::string(current->bytes, current->size));
    ADD_FAILURE() << "input " << current->index << " ended the run (status " << status
                  << "); it is kept in " << kept;
  }
  ::munmap(current, sizeof(CurrentInput));
  return ok;
}

class MutationRun : public lumivex::testing::Scratch {
 protected:
  // A bundle in our own layout, small enough to mutate many times.
  std::string small_bundle() {
    auto fd = platform::open_file(path("b.pcproj"), O_RDWR | O_CREAT | O_TRUNC);
    bundle::ZipWriter zip(fd->get(), platform::fixed_clock(1700000000));
    EXPECT_TRUE(zip.start_member("data.copc.laz", true));
    EXPECT_TRUE(zip.write("LASF copc points", 16));
    EXPECT_TRUE(zip.start_member("project.json", false));
    EXPECT_TRUE(zip.write("{\"editLog\": []}    ", 19));
    EXPECT_TRUE(zip.start_member("overlay.ovl", true));
    EXPECT_TRUE(zip.write("\2\2\7\2", 4));
    EXPECT_TRUE(zip.finish());
    return read_file(path("b.pcproj"));
  }
};

TEST_F(MutationRun, BundleReaderSurvivesCorruptArchives) {
  const std::string text(3000, 'p');
  std::vector<std::string> seeds{small_bundle()};
  for (std::uint16_t method : {8, 12, 14, 93})
    seeds.push_back(build_zip({{"data.copc.laz", text + ramp(50), method},
                               {"project.json", "{\"a\": [1, 2]}", method}},
                              "comment"));
  EXPECT_TRUE(survives(seeds, bundle_reader, 20000));
}

TEST_F(MutationRun, JsonDocumentReaderSurvivesCorruptDocuments) {
  const std::vector<std::string> seeds{
      R"({"classes": {"2": {"name": "地面", "color": [1, 2, 3]}}, "editLog": [{"ops": [{"op": "seg", "ids": [1, 2]}]}], "origin": [0.5, -1e300, 3]})",
      "[" + std::string(511, '[') + std::string(512, ']'),
      R"({"a": "\u00e9\ud83d\ude00", "b": [true, false, null, -0, 18446744073709551615, -9223372036854775808]})"};
  EXPECT_TRUE(survives(seeds, json_document, 20000));
}

TEST_F(MutationRun, LockRecordParserSurvivesCorruptRecords) {
  const lock::Holder h{1, "PC-01", "山田", 4242, 1700000000, 1700000000, "1.2.1"};
  const std::vector<std::string> seeds{lock::render_holder(h),
                                       lock::holder_to_json(h).dump(),
                                       "{\"v\": 1, \"extra\": [[{}], \"\\u00e9\"]}"};
  EXPECT_TRUE(survives(seeds, lock_record, 30000));
}

}  // namespace
}  // namespace lumivex::fuzz
