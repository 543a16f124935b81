#pragma once
// Bundles for the command tests: written by the program's own writer, or rewritten by
// Python's zipfile the way another tool would (members compressed, members left out).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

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

// A COPC file's first bytes as its header states them: a LAS 1.4 header, the "copc" info
// record, and 8 bytes of hierarchy at the end of the file.
inline std::string copc_file(std::uint64_t points) {
  std::string bytes(375 + 54 + 160 + 8, '\0');
  auto put = [&bytes](std::size_t at, auto value) { std::memcpy(bytes.data() + at, &value, sizeof value); };
  bytes.replace(0, 4, "LASF");
  bytes[24] = 1;
  bytes[25] = 4;
  put(94, std::uint16_t{375});
  put(96, std::uint32_t{375 + 54 + 160});
  put(247, points);
  bytes.replace(375 + 2, 4, "copc");
  put(375 + 18, std::uint16_t{1});
  put(375 + 20, std::uint16_t{160});
  put(375 + 54 + 40, std::uint64_t{bytes.size() - 8});
  put(375 + 54 + 48, std::uint64_t{8});
  return bytes;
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
