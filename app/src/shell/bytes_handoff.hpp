#pragma once
// Large raw-bytes replies handed to the page's process by file descriptor instead of
// through the scheme, which would deliver them in 8 KiB pieces. The bytes go into a
// memory file whose descriptor travels in a user message; the program's web-process
// extension maps it and confirms (see webext/), and the page then takes them by id.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <webkit2/webkit2.h>

#include "commands/payload.hpp"

namespace lumivex::shell {

// Replies at least this long take the hand-over; smaller ones are cheaper inline.
inline constexpr std::size_t HANDOFF_MIN_BYTES = 64 * 1024;

// Loads the extension from "webext" beside the program when it is there; false if not,
// or when LUMIVEX_NO_BYTES_HANDOFF is set (to measure the inline road).
bool enable_bytes_handoff(WebKitWebContext* context);

bool handoff_wanted(std::size_t size);

// Hands the bytes over; done runs on the main thread with the id under which the page
// takes them, or with none and the bytes back when the page's process does not hold
// them (the caller then replies inline).
using HandoffDone = std::function<void(std::optional<std::uint64_t>, commands::Bytes)>;
void hand_off_bytes(WebKitWebView* view, commands::Bytes bytes, HandoffDone done);

}  // namespace lumivex::shell
