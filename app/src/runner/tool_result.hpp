#pragma once
// Turning a tool's output into its result: the JSON value of the last non-blank line of
// standard output, or the message that says why there is none.
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "platform/result.hpp"

namespace lumivex::runner {

struct ToolExit {
  std::string out;      // standard output (its kept tail)
  std::string err;      // standard error (its kept tail)
  int exit_code = 0;    // as runner::exit_code gives it
  bool out_of_memory = false;  // ended by a SIGKILL while the kernel's out-of-memory killer killed
  int signal = 0;       // the signal that ended it, where the program did not send it; else 0
};

inline constexpr std::size_t ERROR_TAIL_CHARS = 600;

extern const std::string_view MEMORY_ADVICE;

// The result line's value; the files the tool put in place whose folder could not be synced
// after ("unsynced": [{"path", "errno"}]) are told in its "warning" instead, as a save tells
// its own: the tool wrote them, and only a power cut may still undo that.
platform::Result<json::Json> read_tool_result(const ToolExit& exit);

// Adds a sentence to a reply's "warning", after any it holds.
void add_warning(json::Json& reply, const std::string& sentence);

// The value of the result line of a tool's standard output (valid UTF-8), if it has one.
std::optional<json::Json> result_line_value(std::string_view out);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

}  // namespace lumivex::runner
