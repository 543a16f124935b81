#pragma once
// Value or message: how every command body, and every step it calls, reports failure.
// The command layer shares the core library's type, so a failure of a bundle, lock or
// platform step passes through a body unchanged.
#include "platform/result.hpp"

namespace lumivex::commands {

using platform::Failure;
using platform::Result;

}  // namespace lumivex::commands
