#pragma once
// The command layer's names for the program's JSON value and its bounded reader and
// writers, which live below every layer that shares them.
#include "json/json.hpp"

namespace lumivex::commands {

using json::compact_json;
using json::Json;
using json::parse_json;

}  // namespace lumivex::commands
