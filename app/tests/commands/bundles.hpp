#pragma once
// Bundles for the command tests: written by the program's own writer, or rewritten by
// Python's zipfile the way another tool would (members compressed, members left out).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bundle/bundle_writer.hpp"
#include "platform/folders.hpp"
#include "runner/sandbox.hpp"
#include "runner/tool_environment.hpp"

namespace lumivex::testing {

inline std::filesystem::path make_file(const std::filesystem::path& path, const std::string& bytes) {
  write_file(path, bytes);
  return path;
}

// A COPC file as the page reads it: a LAS 1.4 header of format 6, the "copc" info record
// (a cube of half size 1), the LAZ record (layered chunks of one Point14 item), one chunk of
// point data and a hierarchy page holding the root.
inline constexpr std::size_t COPC_FIXTURE_LASZIP = 375 + 54 + 160, COPC_FIXTURE_LASZIP_SIZE = 34 + 6,
                             COPC_FIXTURE_POINT_DATA = COPC_FIXTURE_LASZIP + 54 + COPC_FIXTURE_LASZIP_SIZE,
                             COPC_FIXTURE_CHUNK = 64,
                             COPC_FIXTURE_PAGE = COPC_FIXTURE_POINT_DATA + COPC_FIXTURE_CHUNK;

template <class T>
inline void put(std::string& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

inline std::string copc_file(std::uint64_t points) {
  std::string bytes(COPC_FIXTURE_PAGE + 32, '\0');
  bytes.replace(0, 4, "LASF");
  bytes[24] = 1;
  bytes[25] = 4;
  put(bytes, 94, std::uint16_t{375});
  put(bytes, 96, std::uint32_t{COPC_FIXTURE_POINT_DATA});
  put(bytes, 100, std::uint32_t{2});
  bytes[104] = static_cast<char>(6 | 0x80);
  put(bytes, 105, std::uint16_t{30});
  for (int axis = 0; axis < 3; ++axis) put(bytes, 131 + 8 * axis, 0.01);
  put(bytes, 247, points);
  bytes.replace(375 + 2, 4, "copc");
  put(bytes, 375 + 18, std::uint16_t{1});
  put(bytes, 375 + 20, std::uint16_t{160});
  put(bytes, 375 + 54 + 24, 1.0);
  put(bytes, 375 + 54 + 40, std::uint64_t{COPC_FIXTURE_PAGE});
  put(bytes, 375 + 54 + 48, std::uint64_t{32});
  bytes.replace(COPC_FIXTURE_LASZIP + 2, 14, "laszip encoded");
  put(bytes, COPC_FIXTURE_LASZIP + 18, std::uint16_t{22204});
  put(bytes, COPC_FIXTURE_LASZIP + 20, std::uint16_t{COPC_FIXTURE_LASZIP_SIZE});
  put(bytes, COPC_FIXTURE_LASZIP + 54, std::uint16_t{3});       // layered chunks
  put(bytes, COPC_FIXTURE_LASZIP + 54 + 12, std::uint32_t{0xFFFFFFFF});  // of variable size
  put(bytes, COPC_FIXTURE_LASZIP + 54 + 32, std::uint16_t{1});  // one item: Point14 of 30 bytes
  put(bytes, COPC_FIXTURE_LASZIP + 54 + 34, std::uint16_t{10});
  put(bytes, COPC_FIXTURE_LASZIP + 54 + 36, std::uint16_t{30});
  put(bytes, COPC_FIXTURE_LASZIP + 54 + 38, std::uint16_t{3});
  put(bytes, COPC_FIXTURE_PAGE + 16, std::uint64_t{COPC_FIXTURE_POINT_DATA});
  put(bytes, COPC_FIXTURE_PAGE + 24, std::int32_t{COPC_FIXTURE_CHUNK});
  put(bytes, COPC_FIXTURE_PAGE + 28, static_cast<std::int32_t>(points));
  return bytes;
}

// The files that label each point: magic, version, the JSON header's length, the header,
// the labels. An overlay ("PCOV") and a segment file ("PCSG") of `points` points as the
// tools write them.
inline std::string labels_file(std::string_view magic, std::uint32_t version, const std::string& header,
                               const std::string& labels) {
  std::string bytes(magic);
  bytes.resize(12);
  put(bytes, 4, version);
  put(bytes, 8, static_cast<std::uint32_t>(header.size()));
  return bytes + header + labels;
}
inline std::string labels_header(std::uint64_t points) {
  return "{\"points\": " + std::to_string(points) + ", \"op\": \"ground\"}";
}
inline std::string overlay_file(std::uint64_t points) {
  return labels_file("PCOV", 1, labels_header(points), std::string(points, 2));
}
inline std::string segment_file(std::uint64_t points) {
  return labels_file("PCSG", 1, labels_header(points), std::string(4 * points, 7));
}

inline void make_bundle(const std::filesystem::path& dest, const nlohmann::json& project,
                        const std::filesystem::path& copc,
                        const std::optional<std::filesystem::path>& overlay = std::nullopt,
                        const std::optional<std::filesystem::path>& seg = std::nullopt) {
  auto written = bundle::bundle_from_files(dest, project, copc, overlay, seg);
  ASSERT_TRUE(written.ok()) << written.error();
}

// Rewrites src into dst with Python's zipfile: members listed in `compressed` deflated,
// those in `drop` left out, the rest stored.
inline void rezip(const std::filesystem::path& src, const std::filesystem::path& dst,
                  const std::string& compressed, const std::string& drop = "") {
  const std::string python = runner::find_environment().python.string();
  const std::string code =
      "import sys, zipfile\n"
      "src, dst, comp, drop = sys.argv[1], sys.argv[2], sys.argv[3].split(','), sys.argv[4].split(',')\n"
      "with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, 'w') as zout:\n"
      "    for info in zin.infolist():\n"
      "        if info.filename in drop: continue\n"
      "        method = zipfile.ZIP_DEFLATED if info.filename in comp else zipfile.ZIP_STORED\n"
      "        zout.writestr(info.filename, zin.read(info.filename), compress_type=method)\n";
  const std::string script = (dst.string() + ".py");
  write_file(script, code);
  const std::string command = "'" + python + "' '" + script + "' '" + src.string() + "' '" + dst.string() +
                              "' '" + compressed + "' '" + drop + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace lumivex::testing
