#include "commands/copc_file.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/copc_head.hpp"
#include "platform/file.hpp"
#include "platform/identity.hpp"

namespace lumivex::commands {
namespace {

using bundle::COPC_HEAD_SIZE;
using bundle::LAS14_HEADER_SIZE;
using bundle::RECORD_HEADER_SIZE;

// LAS 1.4 header fields and the "copc" info record (ASPRS LAS 1.4 R15, COPC 1.0); the
// signature, version and first record are copc_head_fault's.
constexpr std::size_t AT_POINT_DATA = 96, AT_VLR_COUNT = 100, AT_FORMAT = 104, AT_RECORD_LENGTH = 105;
constexpr std::size_t AT_SCALES = 131, AT_OFFSETS = 155, AT_BOUNDS = 179, AT_EVLR_START = 235, AT_EVLR_COUNT = 243;
constexpr std::size_t AT_POINT_COUNT = 247;
constexpr std::size_t AT_HALF_SIZE = 24, AT_SPACING = 32, AT_HIERARCHY = 40;
// Format byte: bit 7 marks LAZ points, bit 6 the pre-1.4 compression that COPC does not use.
constexpr unsigned LAZ_BIT = 0x80, OLD_LAZ_BIT = 0x40;
// A record header: user id, record id, then its payload length (uint16 in a VLR, uint64 in an EVLR).
constexpr std::size_t EVLR_HEADER_SIZE = 60, AT_USER_ID = 2, USER_ID_SIZE = 16, AT_RECORD_ID = 18;
constexpr std::size_t AT_PAYLOAD_LENGTH = 20;
constexpr std::string_view LASZIP_USER = "laszip encoded";
constexpr std::uint16_t LASZIP_RECORD_ID = 22204;
// The LAZ record's payload: compressor (uint16; 3 for the layered chunks of formats 6-8), chunk
// size (uint32 at 12) and its item list (uint16 count at 32, then type, size and version as
// uint16 each).
constexpr std::uint16_t LAYERED_CHUNKS = 3;
constexpr std::size_t AT_CHUNK_SIZE = 12, AT_ITEM_COUNT = 32, ITEM_SIZE = 6;
// The chunk size of a COPC file: one chunk a node, of its own size.
constexpr std::uint32_t VARIABLE_CHUNKS = 0xFFFFFFFF;
// The items laz-perf, the page's decoder, reads a chunk of format 6-8 by: Point14, then RGB14
// (format 7) or RGBNIR14 (format 8), then Byte14 for the extra bytes, all of version 3.
constexpr std::uint16_t POINT14 = 10, RGB14 = 11, RGBNIR14 = 12, BYTE14 = 14, LAYERED_VERSION = 3;
// A hierarchy entry: key d, x, y, z (int32), chunk offset (uint64), byte size, point count (int32).
constexpr std::size_t ENTRY = 32;
constexpr int MAX_KEY_DEPTH = 30;
// Points one compressed byte of a LAZ chunk can hold at most (a run of identical points
// takes about 500 per byte); a count beyond this is a lie.
constexpr std::int64_t MAX_POINTS_PER_BYTE = 4096;
// Pages the page follows at most.
constexpr std::size_t MAX_PAGES = 100'000;

template <class T>
T little(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);  // x86-64 is little-endian, as LAS is
  return value;
}

Failure not_copc(std::string_view why) { return Failure{"COPC ファイルではありません（" + std::string(why) + "）"}; }
Failure damaged(std::string_view why) { return Failure{"ファイルが壊れています（" + std::string(why) + "）"}; }
Failure fault(std::string why) { return Failure{std::move(why)}; }
constexpr std::string_view EVLR_OUTSIDE = "ファイルが壊れているか途中で切れています（EVLR がファイルの外を指しています）";

// The record length of a COPC point format without extra bytes; 0 for a format COPC cannot hold.
int least_record_length(int format) { return format == 6 ? 30 : format == 7 ? 36 : format == 8 ? 38 : 0; }

using Item = std::array<std::uint16_t, 3>;  // type, size, version

// The items of a chunk of `format` records `point_length` bytes long as the page decodes it.
std::vector<Item> page_items(int format, std::uint16_t point_length) {
  const int least = least_record_length(format);
  std::vector<Item> items{{POINT14, 30, LAYERED_VERSION}};
  if (format == 7) items.push_back({RGB14, 6, LAYERED_VERSION});
  if (format == 8) items.push_back({RGBNIR14, 8, LAYERED_VERSION});
  if (point_length > least) items.push_back({BYTE14, static_cast<std::uint16_t>(point_length - least), LAYERED_VERSION});
  return items;
}

// Whether the LAZ record describes layered chunks of variable size of exactly the items the
// page decodes the header's records by (heskin.copc_chunk_shape holds it to the same).
bool laz_record_fits(const std::vector<unsigned char>& laz, int format, std::uint16_t point_length) {
  if (laz.size() < AT_ITEM_COUNT + 2 || little<std::uint16_t>(laz.data()) != LAYERED_CHUNKS ||
      little<std::uint32_t>(laz.data() + AT_CHUNK_SIZE) != VARIABLE_CHUNKS)
    return false;
  const std::size_t count = little<std::uint16_t>(laz.data() + AT_ITEM_COUNT);
  if (laz.size() < AT_ITEM_COUNT + 2 + ITEM_SIZE * count) return false;
  std::vector<Item> items(count);
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t field = 0; field < 3; ++field)
      items[i][field] = little<std::uint16_t>(laz.data() + AT_ITEM_COUNT + 2 + ITEM_SIZE * i + 2 * field);
  return items == page_items(format, point_length);
}

// A record's user id up to its first zero byte, which LAS readers decode as UTF-8.
std::string_view user_id(const unsigned char* record) {
  const std::string_view id(reinterpret_cast<const char*>(record + AT_USER_ID), USER_ID_SIZE);
  return id.substr(0, id.find('\0'));
}

// Every VLR the header counts lies between the header and the points, the first is the "copc"
// record (its user id padded with zero bytes alone), every user id is text, and the LAZ record
// describes the chunks the page and the tools read for the header's point records. The LAZ
// record is the one every reader takes (heskin.laz_record): the first whose user id, up to its
// first zero byte, is "laszip encoded" and whose record id is 22204.
Result<void> check_vlrs(int fd, std::uint64_t point_data, std::uint32_t count, int format, std::uint16_t point_length) {
  if (count == 0) return not_copc("最初のレコードが copc 情報ではありません");
  if (point_data < LAS14_HEADER_SIZE || count > (point_data - LAS14_HEADER_SIZE) / RECORD_HEADER_SIZE)
    return damaged("VLR が点データの位置を越えています");
  std::uint64_t at = LAS14_HEADER_SIZE;
  std::optional<std::vector<unsigned char>> laz;
  std::array<unsigned char, RECORD_HEADER_SIZE> record{};
  for (std::uint32_t i = 0; i < count; ++i) {
    if (record.size() > point_data - at) return damaged("VLR が点データの位置を越えています");
    if (auto read = platform::pread_exact(fd, record.data(), record.size(), at); !read) return Failure{read.error()};
    at += record.size();
    const std::uint16_t length = little<std::uint16_t>(record.data() + AT_PAYLOAD_LENGTH);
    if (length > point_data - at) return damaged("VLR が点データの位置を越えています");
    const std::string_view user = user_id(record.data());
    if (i == 0 && (user != "copc" || std::any_of(record.begin() + AT_USER_ID + 4, record.begin() + AT_USER_ID + USER_ID_SIZE,
                                                    [](unsigned char c) { return c != 0; })))
      return not_copc("最初のレコードが copc 情報ではありません");
    if (!platform::is_valid_utf8(user)) return damaged("VLR の名前が読めません");
    if (!laz && user == LASZIP_USER && little<std::uint16_t>(record.data() + AT_RECORD_ID) == LASZIP_RECORD_ID) {
      laz.emplace(length);
      if (auto read = platform::pread_exact(fd, laz->data(), length, at); !read) return Failure{read.error()};
    }
    at += length;
  }
  if (!laz) return damaged("LAZ 圧縮の情報（laszip VLR）がありません");
  if (!laz_record_fits(*laz, format, point_length)) return damaged("LAZ 圧縮の情報（laszip VLR）が点レコードと合いません");
  return {};
}

// Every EVLR the header counts lies after the points and inside the file; every user id is text.
Result<void> check_evlrs(int fd, std::uint64_t file_size, std::uint64_t point_data, std::uint64_t start,
                         std::uint32_t count) {
  if (count == 0) return {};
  if (start < point_data || start > file_size || count > (file_size - start) / EVLR_HEADER_SIZE)
    return fault(std::string(EVLR_OUTSIDE));
  std::uint64_t at = start;
  std::array<unsigned char, EVLR_HEADER_SIZE> record{};
  for (std::uint32_t i = 0; i < count; ++i) {
    if (record.size() > file_size - at) return fault(std::string(EVLR_OUTSIDE));
    if (auto read = platform::pread_exact(fd, record.data(), record.size(), at); !read) return Failure{read.error()};
    at += record.size();
    if (little<std::uint64_t>(record.data() + AT_PAYLOAD_LENGTH) > file_size - at) return fault(std::string(EVLR_OUTSIDE));
    if (!platform::is_valid_utf8(user_id(record.data()))) return damaged("EVLR の名前が読めません");
    at += little<std::uint64_t>(record.data() + AT_PAYLOAD_LENGTH);
  }
  return {};
}

struct Page {
  std::uint64_t offset, size;
};

// Walks every page from the root and sums the nodes' counts, refusing what the page would, in
// the words of the import check (failure_texts/copc_faults.py).
Result<std::uint64_t> hierarchy_points(int fd, std::uint64_t file_size, std::uint64_t point_data, Page root) {
  std::vector<Page> pending{root};
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::uint64_t total = 0, page_bytes = 0;
  bool has_root = false;
  std::vector<unsigned char> page;
  while (!pending.empty()) {
    const Page at = pending.back();
    pending.pop_back();
    if (!seen.insert({at.offset, at.size}).second) return fault("階層ページが循環しています");
    if (!bundle::page_in_place(at.offset, at.size, file_size)) return fault(std::string(bundle::PAGE_OUT_OF_PLACE));
    page_bytes += at.size;
    if (page_bytes > file_size) return fault("階層ページが重なっています");
    if (seen.size() > MAX_PAGES) return fault("階層ページが多すぎます");
    page.resize(at.size);
    if (auto read = platform::pread_exact(fd, page.data(), page.size(), at.offset); !read) return Failure{read.error()};
    for (std::size_t e = 0; e < page.size(); e += ENTRY) {
      const unsigned char* entry = page.data() + e;
      const auto d = little<std::int32_t>(entry), x = little<std::int32_t>(entry + 4),
                 y = little<std::int32_t>(entry + 8), z = little<std::int32_t>(entry + 12);
      const auto offset = little<std::uint64_t>(entry + 16);
      const auto size = little<std::int32_t>(entry + 24), count = little<std::int32_t>(entry + 28);
      const std::int64_t cubes = d >= 0 && d <= MAX_KEY_DEPTH ? std::int64_t{1} << d : 0;
      if (!cubes || x < 0 || y < 0 || z < 0 || x >= cubes || y >= cubes || z >= cubes)
        return fault("階層に、立方体の外を指す節があります");
      if (count == -1) {  // a child page; a negative size is refused as no page
        pending.push_back({offset, static_cast<std::uint64_t>(std::max(size, 0))});
        continue;
      }
      if (count < 0) return fault("階層に、点数が正しくない節があります");
      if (count > VIEWER_NODE_POINTS) return fault("階層に、一度に読み込める数より多くの点を持つ節があります");
      has_root |= d == 0;
      if (count == 0) continue;
      if (offset < point_data || size <= 0 || offset > file_size || static_cast<std::uint64_t>(size) > file_size - offset)
        return fault("階層に、ファイルの点データの外を指す節があります");
      if (count > std::int64_t{size} * MAX_POINTS_PER_BYTE) return fault("階層に、データの大きさに収まらない点数の節があります");
      total += static_cast<std::uint64_t>(count);
    }
  }
  if (!has_root) return fault("階層に根の節がありません");
  return total;
}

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
  if (auto wrong = bundle::copc_head_fault(std::string_view(reinterpret_cast<const char*>(h), head.size())))
    return not_copc(*wrong);
  const int format = h[AT_FORMAT] & 0x3f;
  const int least_length = least_record_length(format);
  if (!least_length) return fault("COPC で使えない点レコード形式です: " + std::to_string(format));
  if ((h[AT_FORMAT] & (LAZ_BIT | OLD_LAZ_BIT)) != LAZ_BIT) return fault("点データが LAZ で圧縮されていません");
  if (little<std::uint16_t>(h + AT_RECORD_LENGTH) < least_length)
    return fault("点レコード長が形式 " + std::to_string(format) + " に足りません");
  for (int axis = 0; axis < 3; ++axis) {
    const char* name = axis == 0 ? "x" : axis == 1 ? "y" : "z";
    const double scale = little<double>(h + AT_SCALES + 8 * axis);
    if (!(std::isfinite(scale) && scale > 0)) return fault(std::string(name) + " の縮尺が正の数ではありません");
    if (!std::isfinite(little<double>(h + AT_OFFSETS + 8 * axis))) return fault(std::string(name) + " の原点が数ではありません");
  }
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(little<double>(h + AT_BOUNDS + 8 * i))) return fault("ヘッダーの範囲が数ではありません");
  const unsigned char* info = h + LAS14_HEADER_SIZE + RECORD_HEADER_SIZE;
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(little<double>(info + 8 * i))) return fault("COPC の立方体の中心が数ではありません");
  if (const double half = little<double>(info + AT_HALF_SIZE); !(std::isfinite(half) && half > 0))
    return fault("COPC の立方体の大きさが正の数ではありません");
  // The page sizes the points it draws by the spacing.
  if (const double spacing = little<double>(info + AT_SPACING); !(std::isfinite(spacing) && spacing >= 0))
    return fault("COPC の点の間隔が 0 以上の数ではありません");
  const std::uint64_t point_data = little<std::uint32_t>(h + AT_POINT_DATA);
  if (point_data > *size) return not_copc("ファイルが途中で切れています");
  const Page root{little<std::uint64_t>(info + AT_HIERARCHY), little<std::uint64_t>(info + AT_HIERARCHY + 8)};
  if (root.offset > *size || root.size > *size - root.offset) return not_copc("ファイルが途中で切れています");
  if (auto vlrs = check_vlrs(fd->get(), point_data, little<std::uint32_t>(h + AT_VLR_COUNT), format,
                             little<std::uint16_t>(h + AT_RECORD_LENGTH));
      !vlrs)
    return Failure{vlrs.error()};
  if (auto evlrs = check_evlrs(fd->get(), *size, point_data, little<std::uint64_t>(h + AT_EVLR_START),
                               little<std::uint32_t>(h + AT_EVLR_COUNT));
      !evlrs)
    return Failure{evlrs.error()};
  auto held = hierarchy_points(fd->get(), *size, point_data, root);
  if (!held) return held;
  const auto points = little<std::uint64_t>(h + AT_POINT_COUNT);
  if (points != *held)
    return fault("ヘッダーの点数が階層の点数の合計と合いません");
  return points;
}

}  // namespace lumivex::commands
