// The one wording of a refused argument in the C++ cores: what, what it must be, what it is.
// Thrown as std::invalid_argument, which the Python cores turn into ValueError.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace lumivex {

inline std::string expected_message(std::string_view what, std::string_view expected,
                                    std::string_view actual) {
  std::string message;
  message.append(what).append(" は ").append(expected).append(" が必要ですが、");
  message.append(actual).append(" です");
  return message;
}

[[noreturn]] inline void throw_expected(std::string_view what, std::string_view expected,
                                        std::string_view actual) {
  throw std::invalid_argument(expected_message(what, expected, actual));
}

}  // namespace lumivex
