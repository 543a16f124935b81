#include "lock/context.hpp"

#include "platform/identity.hpp"

namespace lumivex::lock {

LockContext this_process() {
  return LockContext{platform::host_name(), platform::user_name(), platform::current_pid(),
                     platform::system_clock()};
}

}  // namespace lumivex::lock
