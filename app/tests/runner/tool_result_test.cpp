/*
 * Checks how a finished tool's output becomes either a parsed JSON result or an error text, and
 * how broken UTF-8 is repaired. Each row of the table is handed to read_tool_result: a row with an
 * expected value must succeed and match as compact JSON, and a row without one must fail with
 * exactly the expected text. The rows work down from a readable last line, through error output
 * that shows a memory shortage, to signals and the plain "python exit N" message. The comparisons
 * are on whole strings, so a change of wording or spacing in the messages shows up here.
 */
#include "runner/tool_result.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace lumivex::runner {
namespace {

// One row of the table. The inner braces of a row fill the exit in order: standard output, error
// output, exit code, whether the out-of-memory killer struck and, in the signal rows, the signal
// number.
struct ResultCase {
  const char* id;
  ToolExit exit;
  std::string expected_value;  // compact JSON of the result, or empty for an error
  std::string expected_error;
  // GoogleTest finds this by argument-dependent lookup and prints the id when a row fails, instead
  // of a dump of the struct's bytes.
  friend void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.id; }
};

// Counts whole units, not bytes: 5,000 times a Japanese character is 15,000 bytes of UTF-8. An n
// of 0 gives an empty string.
std::string repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

const std::string MEMORY = std::string(MEMORY_ADVICE);
// Stops after the opening full-width bracket; each signal row adds the signal's name or number and
// the closing bracket.
const std::string ENDED = "ツールのプロセスが異常終了しました（シグナル ";
// 10,000 characters of error output: 5,000 ASCII, then 5,000 Japanese characters.
const std::string LONG_ERR = repeat("e", 5000) + repeat("失", 5000);

class ToolResultTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ToolResultTest, ReadsTheLastNonBlankLineOrExplainsWhyThereIsNone) {
  const ResultCase& c = GetParam();
  auto result = read_tool_result(c.exit);
  if (!c.expected_value.empty()) {
    // An ASSERT and not an EXPECT, because the next line reads the value, which is there only on
    // success.
    ASSERT_TRUE(result.ok()) << result.error();
    // Compact JSON comes out with sorted keys and keeps 2.0 a decimal, so the first row's input
    // order ok, b, a is expected as a, b, ok.
    EXPECT_EQ(json::compact_json(*result), c.expected_value);
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected_error);
  }
}

// The detail after "python exit N: " is the error output, or standard output when the error output
// is blank. It keeps the last 600 characters, counted as characters and not bytes: 5,000 "e" and
// then 100 Japanese characters leave 500 and 100. The signal field decides the signal text, not
// the exit code: 137 (128 + 9) with signal 0 stays a plain exit message. A last line that is not
// JSON, such as "done", is an error even after a good result line.
INSTANTIATE_TEST_SUITE_P(
    FailureTable, ToolResultTest,
    ::testing::Values(
        ResultCase{"result_then_blank_lines", {"progress\n{\"ok\":true,\"b\":1,\"a\":2.0}\n\n  \t\n", "", 0, false},
                   R"({"a":2.0,"b":1,"ok":true})", ""},
        ResultCase{"crlf_line_ends", {"{\"ok\":true}\r\n", "", 0, false}, R"({"ok":true})", ""},
        ResultCase{"last_line_without_newline", {"x\n[1,2]", "", 0, false}, "[1,2]", ""},
        ResultCase{"failure_object_with_exit_1", {"{\"ok\":false,\"error\":\"処理失敗: x\"}\n", "trace", 1, false},
                   R"({"error":"処理失敗: x","ok":false})", ""},
        ResultCase{"result_then_one_more_line", {"{\"ok\":true}\ndone\n", "", 0, false}, "",
                   "python exit 0: {\"ok\":true}\ndone\n"},
        ResultCase{"stderr_is_the_detail", {"{\"ok\":true}\ndone\n", "  boom \n", 2, false}, "",
                   "python exit 2:   boom \n"},
        ResultCase{"memory_error_marker", {"", "Traceback...\nMemoryError\n", 1, false}, "", MEMORY},
        ResultCase{"bad_alloc_marker", {"", "terminate: std::bad_alloc", 134, false}, "", MEMORY},
        ResultCase{"marker_in_any_case", {"", "Out Of Memory", 1, false}, "", MEMORY},
        ResultCase{"marker_in_stdout_when_stderr_blank", {"cannot allocate memory\n", " \n", 1, false}, "", MEMORY},
        // Aborts under an address-space limit, as the libraries word them.
        ResultCase{"openmp_thread_refused", {"", "\nlibgomp: Thread creation failed: Resource temporarily unavailable\n", 1, false},
                   "", MEMORY},
        ResultCase{"openblas_thread_refused",
                   {"", "OpenBLAS blas_thread_init: pthread_create failed for thread 4 of 8: Resource temporarily unavailable\n"
                        "Traceback (most recent call last):\nKeyboardInterrupt\n", 1, false}, "", MEMORY},
        ResultCase{"openblas_allocation_refused",
                   {"", "OpenBLAS error: Memory allocation still failed after 10 retries, giving up.\n", 1, false}, "", MEMORY},
        ResultCase{"library_unmapped",
                   {"", "ImportError: numpy.libs/libopenblas.so: failed to map segment from shared object\n", 1, false},
                   "", MEMORY},
        ResultCase{"python_thread_refused", {"", "Traceback...\nRuntimeError: can't start new thread\n", 1, false}, "", MEMORY},
        ResultCase{"japanese_shortage_is_no_marker", {"", "メモリ不足", 1, false}, "", "python exit 1: メモリ不足"},
        // Ended by a signal the program did not send: memory only where the out-of-memory
        // killer killed or the output shows a refused allocation, else the signal.
        ResultCase{"killed_by_the_oom_killer", {"", "", 137, true, SIGKILL}, "", MEMORY},
        ResultCase{"killed_by_another", {"", "", 137, false, SIGKILL}, "", ENDED + "SIGKILL）"},
        ResultCase{"crash_with_a_dump", {"", "Fatal Python error: Segmentation fault\n", 139, false, SIGSEGV}, "",
                   ENDED + "SIGSEGV）"},
        ResultCase{"abort", {"", "", 134, false, SIGABRT}, "", ENDED + "SIGABRT）"},
        ResultCase{"rust_allocation_abort",
                   {"", "memory allocation of 264 bytes failed\nnote: run with `RUST_BACKTRACE=1`\n", 134, false, SIGABRT},
                   "", MEMORY},
        ResultCase{"signal_without_a_name", {"", "", 128 + 40, false, 40}, "", ENDED + "40）"},
        // The program's own kill (a cancel) is no signal of the tool's.
        ResultCase{"killed_by_the_program", {"", "", 137, false, 0}, "", "python exit 137: "},
        ResultCase{"tail_of_long_error_output", {"", LONG_ERR, 1, false}, "",
                   "python exit 1: " + repeat("e", 0) + repeat("失", 600)},
        ResultCase{"tail_spans_both_scripts", {"", repeat("e", 5000) + repeat("失", 100), 1, false}, "",
                   "python exit 1: " + repeat("e", 500) + repeat("失", 100)},
        ResultCase{"invalid_utf8_becomes_replacement", {"{\"p\":\"a\xff" "b\"}\n", "", 0, false},
                   "{\"p\":\"a\xEF\xBF\xBD" "b\"}", ""}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(ValidUtf8, ReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(valid_utf8("ok 日本"), "ok 日本");
  // The two bytes start a three-byte character that never ends, so they share one mark. The
  // literal is split because "b" would otherwise be read as a further hex digit of the escape.
  EXPECT_EQ(valid_utf8("a\xE6\x97" "b"), "a\xEF\xBF\xBD" "b");      // truncated sequence
  // C0 can start no valid sequence and AF is a continuation byte on its own, so each gets its own
  // mark.
  EXPECT_EQ(valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");     // overlong form
  // After ED only 80 to 9F may follow, so A0 does not continue it and the three bytes are replaced
  // one by one.
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace lumivex::runner
