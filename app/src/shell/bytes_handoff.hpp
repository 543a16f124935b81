#pragma once
// Large raw-bytes replies handed to the page's process by file descriptor instead of
// through the scheme, which would deliver them in 8 KiB pieces. The bytes go into a
// memory file whose descriptor travels in a user message; the program's web-process
// extension maps it and gives the page an ArrayBuffer over it (see webext/).
#include <cstddef>
#include <cstdint>
#include <optional>

#include <webkit2/webkit2.h>

#include "commands/payload.hpp"

namespace lumivex::shell {

// Replies at least this long take the hand-over; smaller ones are cheaper inline.
inline constexpr std::size_t HANDOFF_MIN_BYTES = 64 * 1024;

// Loads the extension from "webext" beside the program when it is there; false if not,
// or when LUMIVEX_NO_BYTES_HANDOFF is set (to measure the inline road).
bool enable_bytes_handoff(WebKitWebContext* context);

// The id under which the page takes the bytes, or none when the hand-over is off or
// the memory file could not be made (the caller then replies inline).
std::optional<std::uint64_t> hand_off_bytes(WebKitWebView* view, const commands::Bytes& bytes);

}  // namespace lumivex::shell
