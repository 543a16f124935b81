// The lock record's exact text and what counts as a lock record when read back.
#include <gtest/gtest.h>

#include "lock/holder.hpp"

namespace lumivex::lock {
namespace {

const Holder EXAMPLE{1, "PC-01", "user1", 4242, 1700000000, 1700000000, "1.2.1"};
const std::string EXAMPLE_TEXT =
    "{\n"
    "  \"v\": 1,\n"
    "  \"host\": \"PC-01\",\n"
    "  \"user\": \"user1\",\n"
    "  \"pid\": 4242,\n"
    "  \"opened_at\": 1700000000,\n"
    "  \"heartbeat_at\": 1700000000,\n"
    "  \"app_version\": \"1.2.1\"\n"
    "}";

TEST(HolderText, IsTheDocumentedPrettyRecord) { EXPECT_EQ(render_holder(EXAMPLE), EXAMPLE_TEXT); }

TEST(HolderText, EscapesQuotesAndKeepsOtherCharactersAsTheyAre) {
  Holder h = EXAMPLE;
  h.user = "山田 \"太郎\"\\\t";
  h.host = "Ölwerk";
  const std::string text = render_holder(h);
  EXPECT_NE(text.find("\"user\": \"山田 \\\"太郎\\\"\\\\\\t\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"host\": \"Ölwerk\""), std::string::npos);
  EXPECT_EQ(parse_holder(text), h);
}

TEST(HolderJson, HasTheSevenKeysInSortedOrder) {
  EXPECT_EQ(holder_to_json(EXAMPLE).dump(),
            "{\"app_version\":\"1.2.1\",\"heartbeat_at\":1700000000,\"host\":\"PC-01\","
            "\"opened_at\":1700000000,\"pid\":4242,\"user\":\"user1\",\"v\":1}");
}

std::string replaced(const std::string& from, const std::string& to) {
  std::string text = EXAMPLE_TEXT;
  text.replace(text.find(from), from.size(), to);
  return text;
}

struct ParseCase {
  const char* id;
  std::string content;
  bool is_record;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.id; }
};

class HolderParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HolderParsing, AcceptsOnlyWholeRecords) {
  EXPECT_EQ(parse_holder(GetParam().content).has_value(), GetParam().is_record);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, HolderParsing,
    ::testing::Values(
        ParseCase{"example", EXAMPLE_TEXT, true},
        ParseCase{"compact_other_order",
                  "{\"pid\":1,\"v\":2,\"app_version\":\"\",\"user\":\"\",\"host\":\"\","
                  "\"heartbeat_at\":0,\"opened_at\":18446744073709551615}",
                  true},
        ParseCase{"leading_white_space", " \t\r\n" + EXAMPLE_TEXT, true},
        ParseCase{"trailing_line_break", EXAMPLE_TEXT + "\r\n", true},
        ParseCase{"extra_array_key", replaced("\"v\": 1,", "\"v\": 1,\n  \"extra\": [1, {}],"),
                  true},
        ParseCase{"empty_file", "", false},
        ParseCase{"empty_object", "{}", false},
        ParseCase{"trailing_character", EXAMPLE_TEXT + "x", false},
        ParseCase{"two_objects", EXAMPLE_TEXT + EXAMPLE_TEXT, false},
        ParseCase{"missing_key", replaced("  \"pid\": 4242,\n", ""), false},
        ParseCase{"key_twice", replaced("\"pid\": 4242,", "\"pid\": 4242,\n  \"pid\": 4242,"),
                  false},
        ParseCase{"negative_pid", replaced("4242", "-1"), false},
        ParseCase{"pid_too_large", replaced("4242", "4294967296"), false},
        ParseCase{"largest_pid", replaced("4242", "4294967295"), true},
        ParseCase{"time_as_string", replaced("\"opened_at\": 1700000000", "\"opened_at\": \"1\""),
                  false},
        ParseCase{"time_past_u64",
                  replaced("\"opened_at\": 1700000000", "\"opened_at\": 18446744073709551616"),
                  false},
        ParseCase{"version_with_fraction", replaced("\"v\": 1", "\"v\": 1.0"), false},
        ParseCase{"version_with_exponent", replaced("\"v\": 1", "\"v\": 1e0"), false},
        ParseCase{"host_not_string", replaced("\"PC-01\"", "null"), false},
        ParseCase{"array", "[" + EXAMPLE_TEXT + "]", false},
        ParseCase{"invalid_utf8", replaced("user1", "user\xff"), false}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace lumivex::lock
