// The lock record's exact text and what counts as a lock record when read back.
#include <gtest/gtest.h>

#include "lock/holder.hpp"

namespace lumivex::lock {
namespace {

// The optional process_start is left out, so this is a record with the seven keys alone.
const Holder EXAMPLE{1, "PC-01", "user1", 4242, 1700000000, 1700000000, "1.2.1"};
// Other tests cut and splice this text by position and by search, so its two-space layout and its
// end, a line break and a brace with nothing after it, matter to them too.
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

// The holder's start time follows the seven keys; older versions read such a record as
// they read any record with one key more, and a record without it names its process by id.
TEST(HolderText, CarriesTheStartTimeOfTheHolderProcess) {
  Holder h = EXAMPLE;
  h.process_start = 123456789;
  const std::string text = render_holder(h);
  // Cutting the last two characters removes the line break and closing brace, so the new key can
  // follow app_version after a comma.
  EXPECT_EQ(text, EXAMPLE_TEXT.substr(0, EXAMPLE_TEXT.size() - 2) +
                      ",\n  \"process_start\": 123456789\n}");
  EXPECT_EQ(parse_holder(text), h);
  EXPECT_EQ(parse_holder(EXAMPLE_TEXT), EXAMPLE);
  // An unusable start time costs only itself: the record still parses and equals EXAMPLE, whose
  // start is empty. A bad value in one of the seven keys refuses the whole record instead.
  for (const char* unusable : {"-1", "\"123\"", "1.5", "null"}) {
    std::string other = text;
    other.replace(other.find("123456789"), 9, unusable);
    EXPECT_EQ(parse_holder(other), EXAMPLE) << unusable;
  }
  // The JSON form leaves the start time out, so holders differing only in it give equal values.
  EXPECT_EQ(holder_to_json(h), holder_to_json(EXAMPLE));
}

// Here v comes last, whereas render_holder writes it first; the two forms can't be compared as
// text.
TEST(HolderJson, HasTheSevenKeysInSortedOrder) {
  EXPECT_EQ(holder_to_json(EXAMPLE).dump(),
            "{\"app_version\":\"1.2.1\",\"heartbeat_at\":1700000000,\"host\":\"PC-01\","
            "\"opened_at\":1700000000,\"pid\":4242,\"user\":\"user1\",\"v\":1}");
}

// Changes the first occurrence only. The searched text must occur in EXAMPLE_TEXT: otherwise find
// gives npos and replace throws std::out_of_range.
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

// Checks only whether a record comes back, not the values read from it.
TEST_P(HolderParsing, AcceptsOnlyWholeRecords) {
  EXPECT_EQ(parse_holder(GetParam().content).has_value(), GetParam().is_record);
}

// The number cases sit on the edges of the types: pid 4294967295 fits 32 bits and 4294967296 does
// not, and a time of 18446744073709551615 fits 64 bits while one more does not. A whole number
// must also be written as one, so 1.0 and 1e0 are refused. Key order, unknown keys, empty strings
// and surrounding white space do not matter, but a repeated key refuses the record.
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

struct CutShortCase {
  const char* id;
  std::string content;
  // True when more bytes could still complete the content into a record; false for a whole record
  // as well as for garbage.
  bool cut_short;
  friend void PrintTo(const CutShortCase& c, std::ostream* os) { *os << c.id; }
};

class RecordCutShort : public ::testing::TestWithParam<CutShortCase> {};

// What a writer stopped between creating the file and writing its record leaves, or one
// stopped in the middle of the record, against what no writer of a record leaves.
TEST_P(RecordCutShort, IsNothingOrABeginningOfARecord) {
  EXPECT_EQ(cut_short(GetParam().content), GetParam().cut_short);
}

// The first 30 characters end just after the comma behind "PC-01", and the number case stops after
// "42" of 4242. The byte \xc3 opens a two-byte UTF-8 character, so a text ending there is
// unfinished, not invalid. An empty object is no record either, but it is already closed, and no
// further bytes can mend the double comma of the last case.
INSTANTIATE_TEST_SUITE_P(
    Contents, RecordCutShort,
    ::testing::Values(CutShortCase{"empty", "", true},
                      CutShortCase{"white_space", " \n", true},
                      CutShortCase{"first_brace", "{", true},
                      CutShortCase{"up_to_the_host", EXAMPLE_TEXT.substr(0, 30), true},
                      CutShortCase{"in_a_number", EXAMPLE_TEXT.substr(0, EXAMPLE_TEXT.find("4242") + 2), true},
                      CutShortCase{"in_a_character", "{\"host\": \"\xc3", true},
                      CutShortCase{"all_but_the_last_brace", EXAMPLE_TEXT.substr(0, EXAMPLE_TEXT.size() - 1), true},
                      CutShortCase{"whole", EXAMPLE_TEXT, false},
                      CutShortCase{"empty_object", "{}", false},
                      CutShortCase{"garbage", "garbage", false},
                      CutShortCase{"whole_then_more", EXAMPLE_TEXT + "x", false},
                      CutShortCase{"broken_inside", "{\"v\": 1,, ", false}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace lumivex::lock
