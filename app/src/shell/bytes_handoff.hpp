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

// Done runs on the main thread with the id under which the page takes the bytes, or
// with none and the bytes back when the page's process does not hold them (the caller
// then replies inline).
using HandoffDone = std::function<void(std::optional<std::uint64_t>, commands::Bytes)>;

class BytesHandoff {
 public:
  // Loads the extension from "webext" beside the program when it is there; stays off
  // without it, or when LUMIVEX_NO_BYTES_HANDOFF is set (to measure the inline road).
  explicit BytesHandoff(WebKitWebContext* context);
  BytesHandoff(const BytesHandoff&) = delete;
  BytesHandoff& operator=(const BytesHandoff&) = delete;

  bool wanted(std::size_t size) const { return enabled_ && size >= HANDOFF_MIN_BYTES; }
  // Main thread only.
  void hand_off(WebKitWebView* view, commands::Bytes bytes, HandoffDone done);

 private:
  bool enabled_ = false;
  std::uint64_t next_id_ = 1;
};

}  // namespace lumivex::shell
