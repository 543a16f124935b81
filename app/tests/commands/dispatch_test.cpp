/*
 * Checks how a command name and payload become one answer: arguments are decoded, the body runs at
 * once or on the pool, and its result or failure comes back as JSON, bytes or an error text. The
 * first tests go through the program's own command table using call, which waits for the answer.
 * The last two give the dispatcher small tables of their own, to show that a throwing body is
 * still answered and that blocking bodies run side by side.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "commands/call.hpp"
#include "runner/sandbox.hpp"

namespace lumivex::commands {
namespace {

using testing::call;

struct DecodeCase {
  const char* id;
  const char* command;
  Payload payload;
  std::string error;
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.id; }
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {
 protected:
  testing::Sandbox box;
};

TEST_P(DecodeTest, RefusesWithTheArgumentsMessageBeforeTheBodyRuns) {
  const DecodeCase& c = GetParam();
  // An empty result means the name was not handled or no answer came within 60 seconds, so it is
  // ruled out before the answer is read.
  auto answer = call(c.command, c.payload);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Answer::Kind::error);
  EXPECT_EQ(answer->text, c.error);
  EXPECT_FALSE(std::filesystem::exists(box.record_path()));  // no tool started
}

// The parser's choice of number type shows in the expected messages: 18446744073709551616 is 2^64,
// one more than a u64 holds, so it is parsed as a double and reported as a floating point value.
Json j(const char* text) { return Json::parse(text); }

// The cases fix which failure is named and how. With {"input":5} the other keys of run_process are
// missing too, but the wrong type of input is what gets reported. A null that is present counts as
// a wrong type, while an array in place of the object counts as a missing key. In [1,"x"] the
// integer 1 passes as an f64 and the message names "x". A lone string is not taken as a list of
// one.
INSTANTIATE_TEST_SUITE_P(
    Messages, DecodeTest,
    ::testing::Values(
        DecodeCase{"missing_required_key", "read_range", j(R"({"path":"/etc/hostname","begin":0})"),
                   "invalid args `end` for command `read_range`: command read_range missing required key end"},
        DecodeCase{"first_failure_wins", "run_process", j(R"({"input":5})"),
                   "invalid args `input` for command `run_process`: invalid type: integer `5`, expected a string"},
        DecodeCase{"negative_u64", "read_range", j(R"({"path":"p","begin":-1,"end":1})"),
                   "invalid args `begin` for command `read_range`: invalid value: integer `-1`, expected u64"},
        DecodeCase{"fractional_u64", "read_range", j(R"({"path":"p","begin":1.5,"end":1})"),
                   "invalid args `begin` for command `read_range`: invalid type: floating point `1.5`, expected u64"},
        DecodeCase{"u64_beyond_range", "read_range", j(R"({"path":"p","begin":0,"end":18446744073709551616})"),
                   "invalid args `end` for command `read_range`: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        DecodeCase{"string_for_array", "run_import", j(R"({"inputs":"a.las","projectPath":"p"})"),
                   "invalid args `inputs` for command `run_import`: invalid type: string \"a.las\", expected a sequence"},
        DecodeCase{"array_element_type", "run_import_check", j(R"({"inputs":["a.las",1]})"),
                   "invalid args `inputs` for command `run_import_check`: invalid type: integer `1`, expected a string"},
        DecodeCase{"number_array_element", "run_export",
                   j(R"({"input":"i","output":"o","format":"las","origin":[1,"x"],"groups":[]})"),
                   "invalid args `origin` for command `run_export`: invalid type: string \"x\", expected f64"},
        DecodeCase{"json_value_must_be_present", "run_process", j(R"({"input":"i","op":"ground","origin":[],"groups":[]})"),
                   "invalid args `params` for command `run_process`: command run_process missing required key params"},
        DecodeCase{"optional_of_wrong_type", "run_export",
                   j(R"({"input":"i","output":"o","format":"las","origin":[],"groups":[],"overlay":5})"),
                   "invalid args `overlay` for command `run_export`: invalid type: integer `5`, expected a string"},
        DecodeCase{"optional_boolean_as_string", "acquire_project_lock", j(R"({"path":"p","force":"yes"})"),
                   "invalid args `force` for command `acquire_project_lock`: invalid type: string \"yes\", expected a boolean"},
        DecodeCase{"null_for_required_string", "open_external", j(R"({"url":null})"),
                   "invalid args `url` for command `open_external`: invalid type: null, expected a string"},
        DecodeCase{"payload_not_an_object", "open_project", j("[1]"),
                   "invalid args `path` for command `open_project`: command open_project missing required key path"},
        DecodeCase{"bytes_payload", "read_range", Bytes{1, 2, 3},
                   "invalid args `path` for command `read_range`: command read_range expected a value for key path "
                   "but the IPC call used a bytes payload"}),
    [](const auto& info) { return std::string(info.param.id); });

class DispatchTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
};

TEST_F(DispatchTest, EachReplyKind) {
  auto json = call("available_memory_mb", Json::object());
  ASSERT_TRUE(json);
  EXPECT_EQ(json->kind, Answer::Kind::json);
  EXPECT_TRUE(Json::parse(json->text).contains("totalMb"));

  auto text = call("third_party_summary", Json::object());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind, Answer::Kind::json);
  // Decoding the answer once gives the string [], not an empty array; the page has to parse it a
  // second time.
  EXPECT_EQ(text->text, "\"[]\"");  // the file's text as one JSON string

  testing::write_file(box.root() / "f", "0123456789");
  // begin is inclusive, and an end past the file is cut to its size: from 2 in a file of 10 bytes
  // come the 8 bytes "23456789".
  auto bytes = call("read_range", Json{{"path", (box.root() / "f").string()}, {"begin", 2},
                                       {"end", std::numeric_limits<std::uint64_t>::max()}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->kind, Answer::Kind::bytes);
  EXPECT_EQ(std::string(bytes->bytes.begin(), bytes->bytes.end()), "23456789");

  // A key the command does not know is ignored, and a command with nothing to return answers with
  // the JSON text null.
  auto null = call("cancel_job", Json{{"unknown", 1}});
  ASSERT_TRUE(null);
  EXPECT_EQ(null->kind, Answer::Kind::json);
  EXPECT_EQ(null->text, "null");

  auto error = call("open_external", Json{{"url", "ftp://x"}});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, Answer::Kind::error);
  // An error's text is the bare message, without the JSON quotes a string reply has.
  EXPECT_EQ(error->text, "http(s) の URL のみ開けます");
}

// A bytes payload is refused when a key is looked up in it, as the bytes_payload case shows;
// cancel_job looks up none, so it runs.
TEST_F(DispatchTest, CommandsWithoutArgumentsRunOnABytesPayload) {
  auto answer = call("cancel_job", Bytes{0xFF});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "null");
}

TEST_F(DispatchTest, OnlyTheExactNameIsHandled) {
  // Names are compared without folding case or trimming spaces, and the empty name matches
  // nothing.
  for (const char* name : {"Cancel_job", "cancel_job ", " cancel_job", "", "CANCEL_JOB"})
    EXPECT_FALSE(call(name, Json::object())) << '"' << name << '"';
  EXPECT_EQ(command_not_found("Cancel_job"), "Command Cancel_job not found");
  // Adding or removing a command means changing this count.
  EXPECT_EQ(command_table().size(), 22u);
}

TEST_F(DispatchTest, TheFiveImmediateCommandsAnswerBeforeDispatchReturns) {
  Dispatcher dispatcher;
  for (const Command& command : command_table()) {
    // A pool command may answer after this iteration has ended, and from another thread, so the
    // flag is atomic and shared with the callback.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Every pool command but memory_pressure fails to decode this, so nothing runs long.
    ASSERT_TRUE(dispatcher.dispatch(command.name, Json{{"url", "none"}}, [answered](Answer) { *answered = true; }));
    // Read straight after dispatch, with no wait. For a pool command the flag may be either value
    // here, so it is not checked.
    if (command.runs == Runs::at_once) EXPECT_TRUE(*answered) << command.name;
  }
}

TEST(ThreadError, ABodyThatFailsAbnormallyIsAnsweredAndTheNextCallWorks) {
  // The int is not a std::exception, so it has to be caught separately; bad_alloc is one, so it
  // must be told apart from the others to get its own message.
  const std::vector<Command> table{
      {"throws", Runs::pool, [](const Payload&) -> Result<Reply> { throw std::runtime_error("boom"); }},
      {"throws_anything", Runs::pool, [](const Payload&) -> Result<Reply> { throw 42; }},
      {"immediate_throws", Runs::at_once, [](const Payload&) -> Result<Reply> { throw std::logic_error("x"); }},
      {"out_of_memory", Runs::pool, [](const Payload&) -> Result<Reply> { throw std::bad_alloc(); }},
      {"works", Runs::pool, [](const Payload&) -> Result<Reply> { return Reply{Json{{"a", 1}}}; }},
  };
  // Three pool bodies throw and the pool size is 2: if each throw cost a worker, none would be
  // left for "works".
  Dispatcher dispatcher(table, 2);
  // What was thrown is the library's English: only a shortage of memory is named.
  EXPECT_EQ(testing::call(dispatcher, "throws", Json::object())->text, "thread error: 「throws」の処理が予期せず止まりました");
  EXPECT_EQ(testing::call(dispatcher, "throws_anything", Json::object())->text,
            "thread error: 「throws_anything」の処理が予期せず止まりました");
  EXPECT_EQ(testing::call(dispatcher, "immediate_throws", Json::object())->text,
            "thread error: 「immediate_throws」の処理が予期せず止まりました");
  EXPECT_EQ(testing::call(dispatcher, "out_of_memory", Json::object())->text,
            "thread error: 「out_of_memory」の処理が予期せず止まりました（メモリが足りません）");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(testing::call(dispatcher, "works", Json::object())->text, R"({"a":1})");
}

TEST(WorkerPool, RunsManyBlockingBodiesAtOnce) {
  // Eight bodies that each wait for all eight: a pool that ran fewer at once would stall.
  std::atomic<int> arrived{0};
  // arrived is captured by reference, so it is declared before the table and the dispatcher and
  // outlives both.
  const std::vector<Command> table{{"meet", Runs::pool, [&](const Payload&) -> Result<Reply> {
                                      ++arrived;
                                      // The deadline turns a pool that is too small into a failed
                                      // check instead of a hang. With 4 workers, the first four
                                      // bodies would give up at arrived = 4 and reply false.
                                      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                      while (arrived < 8 && std::chrono::steady_clock::now() < end)
                                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                      return Reply{Json(arrived >= 8)};
                                    }}};
  Dispatcher dispatcher(table, 16);
  std::vector<std::future<Answer>> answers;
  // Dispatches directly because call waits for each answer, which would run the bodies one after
  // another.
  for (int i = 0; i < 8; ++i) {
    // A promise cannot be copied, so the callback holds it through a shared pointer, which also
    // keeps it alive until the answer is set.
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    dispatcher.dispatch("meet", Json::object(), [promise](Answer a) { promise->set_value(std::move(a)); });
  }
  for (auto& answer : answers) EXPECT_EQ(answer.get().text, "true");
}

}  // namespace
}  // namespace lumivex::commands
