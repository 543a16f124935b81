// The wording of a refused argument: what, what it must be, what it is. Raised as
// std::invalid_argument, which the Python cores turn into ValueError.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace lumivex::octree {

[[noreturn]] inline void throw_expected(std::string_view what, std::string_view expected,
                                        std::string_view actual) {
  std::string message;
  message.append(what).append(" は ").append(expected).append(" が必要ですが、");
  message.append(actual).append(" です");
  throw std::invalid_argument(message);
}

}  // namespace lumivex::octree
