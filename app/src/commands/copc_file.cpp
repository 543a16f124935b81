#include "commands/copc_file.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/file.hpp"

namespace lumivex::commands {
namespace {

// LAS 1.4 header fields and the first record header (ASPRS LAS 1.4 R15, COPC 1.0).
constexpr std::size_t HEADER_SIZE_14 = 375;
constexpr std::size_t AT_VERSION = 24, AT_HEADER_SIZE = 94, AT_POINT_DATA = 96, AT_POINT_COUNT = 247;
constexpr std::size_t RECORD_HEADER = 54, AT_USER_ID = 2, AT_RECORD_ID = 18, AT_RECORD_LENGTH = 20;
constexpr std::size_t INFO_LENGTH = 160, AT_HIERARCHY = 40;

template <class T>
T little(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);  // x86-64 is little-endian, as LAS is
  return value;
}

Failure not_copc(std::string_view why) { return Failure{"COPC ファイルではありません（" + std::string(why) + "）"}; }

}  // namespace

Result<std::uint64_t> copc_point_count(const std::filesystem::path& path) {
  auto fd = platform::open_regular(path, O_RDONLY);
  if (!fd) return Failure{fd.error()};
  auto size = platform::file_size(fd->get());
  if (!size) return Failure{size.error()};
  std::array<unsigned char, HEADER_SIZE_14 + RECORD_HEADER + INFO_LENGTH> head{};
  if (*size < head.size()) return not_copc("ファイルが短すぎます");
  if (auto read = platform::pread_exact(fd->get(), head.data(), head.size(), 0); !read)
    return Failure{read.error()};
  const unsigned char* h = head.data();
  if (std::memcmp(h, "LASF", 4) != 0) return not_copc("LAS ファイルではありません");
  if (h[AT_VERSION] != 1 || h[AT_VERSION + 1] != 4) return not_copc("LAS 1.4 ではありません");
  if (little<std::uint16_t>(h + AT_HEADER_SIZE) != HEADER_SIZE_14) return not_copc("見出しの長さが違います");
  const unsigned char* record = h + HEADER_SIZE_14;
  const std::string_view user_id(reinterpret_cast<const char*>(record + AT_USER_ID), 16);
  if (user_id.substr(0, user_id.find('\0')) != "copc" || little<std::uint16_t>(record + AT_RECORD_ID) != 1 ||
      little<std::uint16_t>(record + AT_RECORD_LENGTH) != INFO_LENGTH)
    return not_copc("最初のレコードが copc 情報ではありません");
  const std::uint64_t point_data = little<std::uint32_t>(h + AT_POINT_DATA);
  const unsigned char* info = record + RECORD_HEADER;
  const auto hierarchy = little<std::uint64_t>(info + AT_HIERARCHY);
  const auto hierarchy_size = little<std::uint64_t>(info + AT_HIERARCHY + 8);
  if (point_data > *size || hierarchy > *size || hierarchy_size > *size - hierarchy)
    return not_copc("ファイルが途中で切れています");
  const auto points = little<std::uint64_t>(h + AT_POINT_COUNT);
  if (points > static_cast<std::uint64_t>(INT64_MAX)) return not_copc("点数が大きすぎます");
  return points;
}

}  // namespace lumivex::commands
