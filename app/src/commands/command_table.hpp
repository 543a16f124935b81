#pragma once
// The table of the 22 commands: name, where the body runs, and the call that decodes the
// arguments, runs the body and turns its value into the reply of the command's kind.
#include <functional>
#include <span>
#include <string_view>

#include "commands/payload.hpp"
#include "commands/result.hpp"

namespace lumivex::commands {

enum class Runs { at_once, pool };

struct Command {
  std::string_view name;
  Runs runs;
  std::function<Result<Reply>(const Payload&)> call;
};

std::span<const Command> command_table();

// Exact, case-sensitive match; nullptr for a name not in the table.
const Command* find_command(std::span<const Command> table, std::string_view name);

}  // namespace lumivex::commands
