/*
 * Checks three pure text functions on paths: the output name derived from an input, the short name
 * shown for a path, and the replacement of a folder's name inside a message. Tables pair each
 * input with its exact result, and no file is touched.
 */
#include "commands/path_text.hpp"

#include <gtest/gtest.h>

namespace lumivex::commands {
namespace {

struct DerivedCase {
  const char* input;
  const char* suffix;
  const char* output;
  // Lets a failing case print its input and suffix in readable form.
  friend void PrintTo(const DerivedCase& c, std::ostream* os) { *os << c.input << " + " << c.suffix; }
};

class DerivedOutputPath : public ::testing::TestWithParam<DerivedCase> {};

TEST_P(DerivedOutputPath, IsTheStemWithTheSuffixBesideTheInput) {
  EXPECT_EQ(derived_output_path(GetParam().input, GetParam().suffix), GetParam().output);
}

// One ending is dropped, in any letter case: .copc.laz goes as a whole, but x.copc.copc.laz keeps
// its first .copc. A dot inside the name stays, as in a.b.las. A path with no usable last name,
// such as /scan/.., gets the stem out, and "" and / also get the folder "./", which a bare
// site.laz does not.
INSTANTIATE_TEST_SUITE_P(
    Examples, DerivedOutputPath,
    ::testing::Values(DerivedCase{"/scan/site.copc.laz", "_ground", "/scan/site_ground.copc.laz"},
                      DerivedCase{"/scan/site.LAS", "_dedup", "/scan/site_dedup.copc.laz"},
                      DerivedCase{"/scan/A.COPC.LAZ", "_denoised", "/scan/A_denoised.copc.laz"},
                      DerivedCase{"/scan/a.b.las", "_ground", "/scan/a.b_ground.copc.laz"},
                      DerivedCase{"/scan/x.copc", "_ground", "/scan/x_ground.copc.laz"},
                      DerivedCase{"/scan/.laz", "_ground", "/scan/_ground.copc.laz"},
                      DerivedCase{"/scan/x.copc.copc.laz", "_ground", "/scan/x.copc_ground.copc.laz"},
                      DerivedCase{"site.laz", "_ground", "site_ground.copc.laz"},
                      DerivedCase{"/site.laz", "_ground", "/site_ground.copc.laz"},
                      DerivedCase{"/scan/noext", "_dedup", "/scan/noext_dedup.copc.laz"},
                      DerivedCase{"/scan/..", "_ground", "/scan/out_ground.copc.laz"},
                      DerivedCase{"/scan//site.las/", "_ground", "/scan/site_ground.copc.laz"},
                      DerivedCase{"", "_ground", "./out_ground.copc.laz"},
                      DerivedCase{"/", "_ground", "./out_ground.copc.laz"}));

// Trailing slashes and a final dot are skipped, but .. is no name, so that path comes back whole.
TEST(DisplayName, IsTheLastComponentOrTheWholePath) {
  EXPECT_EQ(display_name("/survey/site.pcproj"), "site.pcproj");
  EXPECT_EQ(display_name("/survey/site/"), "site");
  EXPECT_EQ(display_name("/survey//site/./"), "site");
  EXPECT_EQ(display_name("/survey/.."), "/survey/..");
  EXPECT_EQ(display_name("/"), "/");
  EXPECT_EQ(display_name("."), ".");
  EXPECT_EQ(display_name(""), "");
}

// Only the folder itself is renamed: a path inside it, or a folder whose name it begins, stays.
TEST(FolderRenamed, NamesTheFolderItselfOnly) {
  const struct {
    const char* text;
    std::optional<std::string> renamed;
  } cases[] = {
      {"ディスクの空きが足りないため、フォルダ /c/9/copc-1 に書き込めません", "ディスクの空きが足りないため、フォルダ /c/9 に書き込めません"},
      {"フォルダー「/c/9/copc-1」・必要 70 MiB", "フォルダー「/c/9」・必要 70 MiB"},
      {"/c/9/copc-1", "/c/9"},
      {"「/c/9/copc-1/data.copc.laz」を開けません", std::nullopt},
      {"フォルダ /c/9/copc-10 に書き込めません", std::nullopt},
      {"フォルダ /c/9/copc-1 と /c/9/copc-1 と /c/9/copc-1/x", "フォルダ /c/9 と /c/9 と /c/9/copc-1/x"},
      {"変換失敗", std::nullopt},
  };
  // No replacement gives nullopt, not the unchanged text. In the sixth case two mentions change
  // while /c/9/copc-1/x stays.
  for (const auto& c : cases) EXPECT_EQ(folder_renamed(c.text, "/c/9/copc-1", "/c/9"), c.renamed) << c.text;
}

}  // namespace
}  // namespace lumivex::commands
