#include "lock/context.hpp"

#include "platform/identity.hpp"
#include "platform/running.hpp"

namespace lumivex::lock {

LockContext this_process() {
  return LockContext{platform::host_name(), platform::user_name(), platform::current_pid(),
                     platform::system_clock(),
                     [](std::uint32_t pid) { return platform::process_runs(pid); }};
}

}  // namespace lumivex::lock
