#pragma once
// Who this process is: the computer's name, the user's name and the process id.
#include <cstdint>
#include <string>
#include <string_view>

namespace lumivex::platform {

// COMPUTERNAME, else HOSTNAME, else the kernel's host name (most shells do not export
// HOSTNAME), else "unknown". A variable set to the empty text counts as set; one whose
// value is not valid UTF-8 counts as unset.
std::string host_name();
// USERNAME, else USER, else the password database's name of this user, else "unknown".
std::string user_name();
std::uint32_t current_pid();

bool is_valid_utf8(std::string_view text);
// The text with each byte that begins no valid UTF-8 sequence written as "\xNN": a name the
// system holds in another encoding (a path, an environment variable), shown exactly and as
// UTF-8 ("/home/caf\xE9").
std::string escaped_utf8(std::string_view text);

}  // namespace lumivex::platform
