#pragma once
// The first bytes of a COPC file: a LAS 1.4 header whose first record is the "copc" info
// record (ASPRS LAS 1.4 R15, COPC 1.0), which says where the root hierarchy page lies.
// Enough to tell point data from anything else before more of a file is read or written.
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

// What every reader of a hierarchy says of a page that is empty, not whole entries, at
// offset 0 or not inside the file (failure_texts.copc_faults.PAGE_OUT_OF_PLACE).
inline constexpr std::string_view PAGE_OUT_OF_PLACE = "階層ページの位置か大きさが正しくありません";
// Whether a hierarchy page of size bytes at offset can be read as one in a file of
// file_size bytes.
bool page_in_place(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size);
// Whether the root hierarchy page of a COPC file of file_size bytes can be (head as above,
// without fault): a file whose copc record gives none has no points any reader can find.
bool root_page_in_place(std::string_view head, std::uint64_t file_size);

}  // namespace lumivex::bundle
