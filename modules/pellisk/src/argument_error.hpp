// The one wording of a refused argument: what, what it must be, what it is.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace pellisk {

inline std::string expected_message(std::string_view what, std::string_view expected,
                                    std::string_view actual) {
  std::string message;
  message.append(what).append(" は ").append(expected).append(" が必要ですが、");
  message.append(actual).append(" です");
  return message;
}

// Raised as ValueError at the Python boundary.
[[noreturn]] inline void throw_expected(std::string_view what, std::string_view expected,
                                        std::string_view actual) {
  throw std::invalid_argument(expected_message(what, expected, actual));
}

}  // namespace pellisk
