#pragma once
// ZIP archives as other tools write them: members compressed by deflate, bzip2, LZMA
// or Zstandard, data descriptors absent, optional archive comment. Made here with the
// compression libraries themselves, independently of the bundle writer.
#include <cstdint>
#include <string>
#include <vector>

namespace lumivex::testing {

struct FixtureMember {
  std::string name;
  std::string data;
  std::uint16_t method = 0;  // 0, 8, 12, 14 or 93
  bool wrong_crc = false;
};

std::string compress_for_zip(const std::string& data, std::uint16_t method);
std::string build_zip(const std::vector<FixtureMember>& members, const std::string& comment = "");

}  // namespace lumivex::testing
