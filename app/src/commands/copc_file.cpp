#include "commands/copc_file.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bundle/copc_head.hpp"
#include "platform/file.hpp"

namespace lumivex::commands {
namespace {

using bundle::COPC_HEAD_SIZE;
using bundle::LAS14_HEADER_SIZE;
using bundle::RECORD_HEADER_SIZE;

// LAS 1.4 header fields and the "copc" info record (ASPRS LAS 1.4 R15, COPC 1.0).
constexpr std::size_t AT_POINT_DATA = 96, AT_POINT_COUNT = 247, AT_HIERARCHY = 40;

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
  std::array<unsigned char, COPC_HEAD_SIZE> head{};
  if (*size < head.size()) return not_copc("ファイルが短すぎます");
  if (auto read = platform::pread_exact(fd->get(), head.data(), head.size(), 0); !read)
    return Failure{read.error()};
  const unsigned char* h = head.data();
  if (auto fault = bundle::copc_head_fault(std::string_view(reinterpret_cast<const char*>(h), head.size())))
    return not_copc(*fault);
  const std::uint64_t point_data = little<std::uint32_t>(h + AT_POINT_DATA);
  const unsigned char* info = h + LAS14_HEADER_SIZE + RECORD_HEADER_SIZE;
  const auto hierarchy = little<std::uint64_t>(info + AT_HIERARCHY);
  const auto hierarchy_size = little<std::uint64_t>(info + AT_HIERARCHY + 8);
  if (point_data > *size || hierarchy > *size || hierarchy_size > *size - hierarchy)
    return not_copc("ファイルが途中で切れています");
  const auto points = little<std::uint64_t>(h + AT_POINT_COUNT);
  if (points > static_cast<std::uint64_t>(INT64_MAX)) return not_copc("点数が大きすぎます");
  return points;
}

}  // namespace lumivex::commands
