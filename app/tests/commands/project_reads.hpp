#pragma once
// A project read back as the page reads it: open_project's reply, then byte ranges of the
// bundle through read_range.
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "commands/call.hpp"
#include "commands/json.hpp"

namespace lumivex::testing {

inline commands::Json opened_project(const std::filesystem::path& path) {
  auto answer = call("open_project", commands::Json{{"path", path.string()}});
  EXPECT_EQ(answer->kind, commands::Answer::Kind::json) << answer->text;
  return answer->kind == commands::Answer::Kind::json ? commands::Json::parse(answer->text)
                                                      : commands::Json();
}

inline std::string range_bytes(const std::filesystem::path& path, std::uint64_t begin, std::uint64_t end) {
  auto answer = call("read_range", commands::Json{{"path", path.string()}, {"begin", begin}, {"end", end}});
  EXPECT_EQ(answer->kind, commands::Answer::Kind::bytes) << answer->text;
  return std::string(answer->bytes.begin(), answer->bytes.end());
}

// The bytes of a member as open_project places it: {"offset", "length"} in the bundle.
inline std::string member_bytes(const std::filesystem::path& bundle, const commands::Json& member) {
  const std::uint64_t offset = member["offset"], length = member["length"];
  return range_bytes(bundle, offset, offset + length);
}

}  // namespace lumivex::testing
