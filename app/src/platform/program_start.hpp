#pragma once
// What each front end of the program does first, before it opens a file or starts a
// thread.
#include <bitset>

namespace lumivex::platform {

// A standard descriptor (0, 1, 2) the program was started without is opened on /dev/null,
// so that no file the program opens later lands there and is taken for a standard stream,
// by the program or by the tools it starts. Which ones were missing comes back (bit n for
// descriptor n): what the program writes there reaches nobody. SIGXFSZ is ignored, so that
// a write past a file-size limit (ulimit -f) fails with EFBIG, told and cleaned up as any
// failed write, instead of killing the program beside its temporary and its lock; the tools
// get the default action back (runner/child_process).
std::bitset<3> prepare_program_start();

}  // namespace lumivex::platform
