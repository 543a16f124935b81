// The LAZ records of modules/heskin/tests/laz_record_vectors.json through the program's copy of a
// COPC input: each case's file is taken or refused as the import check takes or refuses it
// (modules/heskin/tests/test_laz_record_vectors.py runs the same files through heskin).
#include "commands/copc_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/bundles.hpp"

namespace lumivex::commands {
namespace {

std::string from_hex(const std::string& hex) {
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return bytes;
}

nlohmann::json record_cases() {
  std::ifstream in(LUMIVEX_LAZ_RECORD_VECTORS);
  return nlohmann::json::parse(in)["records"];
}

TEST(LazRecordVectors, TheCopyTakesTheRecordTheImportCheckTakes) {
  const nlohmann::json cases = record_cases();
  ASSERT_FALSE(cases.empty());
  const testing::Sandbox box;
  const std::map<std::string, std::string> refusals = {
      {"none", "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）がありません）"},
      {"mismatch", "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）が点レコードと合いません）"}};
  for (const auto& c : cases) {
    const std::string name = c["name"];
    const auto path = testing::make_file(box.root() / "in.copc.laz", from_hex(c["file"]));
    const auto points = copc_point_count(path);
    if (c["copc"] == "fits") {
      EXPECT_TRUE(points.ok()) << name << ": " << (points ? "" : points.error());
    } else {
      ASSERT_FALSE(points.ok()) << name;
      EXPECT_EQ(points.error(), refusals.at(c["copc"])) << name;
    }
  }
}

}  // namespace
}  // namespace lumivex::commands
