// The refused-argument wording under the octree's namespace, for brandel's binding, which
// names it oct::throw_expected; the wording itself is common/argument_error.hpp.
#pragma once

#include "common/argument_error.hpp"

namespace lumivex::octree {

using lumivex::throw_expected;

}  // namespace lumivex::octree
