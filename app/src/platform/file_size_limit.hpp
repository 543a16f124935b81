#pragma once
// This process's file-size limit (ulimit -f: the soft RLIMIT_FSIZE). A write that would end
// past it writes what lies below it and then fails with EFBIG (SIGXFSZ is ignored,
// program_start.hpp), so a write into an existing file, which cannot be undone, asks first.
#include <cstdint>
#include <optional>

namespace lumivex::platform {

// The limit in bytes; none when there is none.
std::optional<std::uint64_t> file_size_limit();

// Whether a write ending at offset end (its last byte at end - 1) goes past the limit.
bool past_file_size_limit(std::uint64_t end);

}  // namespace lumivex::platform
