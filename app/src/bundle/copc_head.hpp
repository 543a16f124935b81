#pragma once
// The first bytes of a COPC file: a LAS 1.4 header whose first record is the "copc" info
// record (ASPRS LAS 1.4 R15, COPC 1.0). Enough to tell point data from anything else
// before more of a file is read or written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumivex::bundle {

inline constexpr std::size_t LAS14_HEADER_SIZE = 375;
inline constexpr std::size_t RECORD_HEADER_SIZE = 54;
inline constexpr std::size_t COPC_INFO_SIZE = 160;
inline constexpr std::size_t COPC_HEAD_SIZE = LAS14_HEADER_SIZE + RECORD_HEADER_SIZE + COPC_INFO_SIZE;

// None when head (COPC_HEAD_SIZE bytes or more) begins a COPC file, else what is wrong
// with it, as a phrase ("LAS ファイルではありません").
std::optional<std::string> copc_head_fault(std::string_view head);

// The number of points the header of a COPC file declares (head as above, without fault).
std::uint64_t copc_head_points(std::string_view head);

}  // namespace lumivex::bundle
