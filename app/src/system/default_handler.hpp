#pragma once
// Opening a file or a link with the desktop's default handler (GIO). The program does
// not wait for the handler and never learns what it does.
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace lumivex::system {

// Only links that begin with "https://" or "http://", byte for byte, may be opened.
bool openable_link(std::string_view url);

// The failure text is GIO's.
platform::Result<void> open_uri(const std::string& uri);
platform::Result<void> open_file(const std::string& path);

}  // namespace lumivex::system
