#pragma once
// The kernel's out-of-memory killer, as far as it shows: how many processes it has killed.
#include <cstdint>
#include <optional>

namespace lumivex::runner {

// The count of processes the out-of-memory killer has killed since boot (/proc/vmstat
// "oom_kill"); none where the kernel does not say.
std::optional<std::uint64_t> memory_killer_kills();

// Whether it killed since its count was `before` (none: not known, so no).
bool memory_killer_killed_since(std::optional<std::uint64_t> before);

}  // namespace lumivex::runner
