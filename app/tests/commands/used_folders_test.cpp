// Which cache directories a command's arguments make it hold: those its path arguments lie
// in, named alone or in a list, never a path inside a nested document, nor its own directory.
#include "commands/used_folders.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/owner_record.hpp"
#include "platform/process_folder.hpp"
#include "support/scratch.hpp"

namespace lumivex::commands {
namespace {

namespace fs = std::filesystem;

class UsedFolders : public lumivex::testing::Scratch {
 protected:
  void TearDown() override {
    platform::remove_claimed_folder();
    Scratch::TearDown();
  }
  // Another run's folder with its record.
  fs::path folder(const char* name) {
    const fs::path f = path("cache") / name;
    fs::create_directories(f);
    lumivex::testing::write_file(f / platform::OWNER_FILE, platform::record_text(platform::this_process_record()));
    return f;
  }
  // How many folders the payload's arguments hold.
  std::size_t held(const Json& payload) {
    std::size_t n = 0;
    for (const auto& hold : hold_used_folders(payload, path("cache"))) n += hold.held() ? 1 : 0;
    return n;
  }
};

TEST_F(UsedFolders, AreThoseItsPathArgumentsLieIn) {
  const std::string a = folder("41-00000000000000a1").string(), b = folder("42-00000000000000b2").string();
  const std::string own = platform::claimed_folder(path("cache")).string();
  EXPECT_EQ(held(Json{{"path", a + "/copc-0/data.copc.laz"}}), 1u);
  EXPECT_EQ(held(Json{{"input", a + "/copc-0/data.copc.laz"}, {"overlay", a + "/overlay.ovl"}}), 1u);
  EXPECT_EQ(held(Json{{"inputs", Json::array({"/elsewhere/a.las", b + "/segment.seg"})}, {"overlayIn", a + "/o.ovl"}}),
            2u);
  EXPECT_EQ(held(Json{{"project", Json{{"copc", a + "/copc-0/data.copc.laz"}}}}), 0u);
  EXPECT_EQ(held(Json{{"path", own + "/overlay.ovl"}}), 0u);
  EXPECT_EQ(held(Json{{"path", path("cache").string() + "/43-00000000000000c3/gone.ovl"}}), 0u);
  EXPECT_EQ(hold_used_folders(Bytes{1, 2}, path("cache")).size(), 0u);
}

}  // namespace
}  // namespace lumivex::commands
