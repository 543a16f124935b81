// The program's JSON reader and writers: bounded depth and bounded pretty text.
#include "json/json.hpp"

#include <gtest/gtest.h>

#include "bundle/project_text.hpp"

namespace lumivex::json {
namespace {

// nested(2) gives "[[1]]".
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Wraps the value in a one-element array once per round, so nested_value(2) is [[1]]. Built
// without the parser, it can be deeper than parse_json accepts.
Json nested_value(std::size_t depth) {
  Json value = 1;
  for (std::size_t i = 0; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

struct DepthCase {
  const char* id;
  std::string text;
  bool accepted;
  // GoogleTest finds this by argument-dependent lookup; without it a failure could print the whole
  // text of a case.
  friend void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.id; }
};

class ParseDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(ParseDepth, DeepTextIsRefusedBeforeItIsBuilt) {
  const auto parsed = parse_json(GetParam().text);
  EXPECT_EQ(parsed.ok(), GetParam().accepted);
  // The unclosed case is a syntax error as well, so expecting the depth text shows that the bound
  // is met before the end of the input.
  if (!GetParam().accepted) EXPECT_EQ(parsed.error(), too_deep_text());
}

INSTANTIATE_TEST_SUITE_P(
    Json, ParseDepth,
    ::testing::Values(DepthCase{"at_the_bound", nested(MAX_DEPTH), true},
                      DepthCase{"one_beyond", nested(MAX_DEPTH + 1), false},
                      DepthCase{"objects_beyond", [] {
                                  std::string s;
                                  // Counting from 0 up to and including MAX_DEPTH opens MAX_DEPTH
                                  // + 1 objects, matched by as many closing braces below.
                                  for (std::size_t i = 0; i <= MAX_DEPTH; ++i) s += "{\"a\":";
                                  return s + "1" + std::string(MAX_DEPTH + 1, '}');
                                }(),
                                false},
                      // Tens of thousands of levels once overflowed the stack.
                      DepthCase{"hundred_thousand", nested(100000), false},
                      DepthCase{"unclosed", std::string(200000, '['), false}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(JsonWriters, AValueTooDeepIsNeverWritten) {
  const Json deep = nested_value(MAX_DEPTH + 1);
  EXPECT_TRUE(too_deep(deep));
  EXPECT_FALSE(too_deep(nested_value(MAX_DEPTH)));
  // Where pretty_json reports an error, compact_json puts the text null in place of the whole
  // value.
  EXPECT_EQ(compact_json(deep), "null");
  EXPECT_EQ(pretty_json(deep, 1 << 20, "too large").error(), too_deep_text());
}

// Indentation grows with depth: 40 KB of nesting once became 1.6 GB of text.
TEST(JsonWriters, PrettyTextStopsAtItsBoundBeforeHoldingIt) {
  Json wide = nested_value(400);
  Json* leaf = &wide;
  while (leaf->is_array()) leaf = &(*leaf)[0];
  *leaf = Json::array();
  // At two spaces a level, each number stands behind 802 spaces, so the 2000 lines take about 1.6
  // MB: within the 8 MiB bound, beyond the 1 MiB one.
  for (int i = 0; i < 2000; ++i) leaf->push_back(i);
  ASSERT_TRUE(pretty_json(wide, 8 << 20, "too large"));
  EXPECT_EQ(pretty_json(wide, 1 << 20, "too large").error(), "too large");
}

TEST(ProjectText, DocumentsBeyondTheBoundsAreRefused) {
  EXPECT_EQ(bundle::project_text(nested_value(MAX_DEPTH + 1), "/d/site.pcproj").error(), too_deep_text());
  // With the leaf array this is 501 levels, which has to stay within MAX_DEPTH, or the depth
  // refusal would come instead of the size refusal.
  Json wide = nested_value(500);
  Json* leaf = &wide;
  while (leaf->is_array()) leaf = &(*leaf)[0];
  *leaf = Json::array();
  for (int i = 0; i < 70000; ++i) leaf->push_back(i);  // ~70 MB once indented
  EXPECT_EQ(bundle::project_text(wide, "/d/site.pcproj").error(),
            "「/d/site.pcproj」のプロジェクト文書が大きすぎます（上限 64 MiB）");
}

}  // namespace
}  // namespace lumivex::json
