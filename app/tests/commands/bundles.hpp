#pragma once
// Bundles for the command tests: written by the program's own writer, or rewritten by
// Python's zipfile the way another tool would (members compressed, members left out).
#include <cstdlib>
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
