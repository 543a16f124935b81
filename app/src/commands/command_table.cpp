/*
 * Builds the table of commands once and finds rows in it by name. A call passes a payload through
 * decode_args(), the command's body and reply_of(), which with to_reply() turns the body's value
 * into a Reply; a failure at either of the first two steps becomes the call's failure. Where a
 * body runs is only recorded in its row, for the caller to act on.
 */
#include "commands/command_table.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "commands/args.hpp"
#include "commands/export_commands.hpp"
#include "commands/extract_commands.hpp"
#include "commands/import_commands.hpp"
#include "commands/lock_commands.hpp"
#include "commands/process_command.hpp"
#include "commands/project_commands.hpp"
#include "commands/save_commands.hpp"
#include "commands/system_commands.hpp"
#include "runner/run_python.hpp"

namespace lumivex::commands {
namespace {

// A body's value as the reply of its kind.
Reply to_reply(Json value) { return Reply{std::move(value)}; }
Reply to_reply(std::string text) { return Reply{JsonString{std::move(text)}}; }
Reply to_reply(Bytes bytes) { return Reply{std::move(bytes)}; }

template <class Value>
Result<Reply> reply_of(Result<Value> result) {
  if (!result) return Failure{result.error()};
  return to_reply(std::move(*result));
}
// Preferred over the template for Result<void>, which has no value to move out; success is
// answered with null.
Result<Reply> reply_of(Result<void> result) {
  if (!result) return Failure{result.error()};
  return Reply{Null{}};
}

// One row: decode the arguments in their declared order, then run the body.
template <class Args, class Body>
Command row(std::string_view name, Runs runs, Body body) {
  // name is kept as a view, in the row and in the closure, so its text must outlive the table; the
  // string literals in build_table() do.
  return Command{name, runs, [name, body](const Payload& payload) -> Result<Reply> {
                   auto args = decode_args<Args>(name, payload);
                   if (!args) return Failure{args.error()};
                   // Without fields there is nothing to decode, so a bytes payload passes for
                   // these commands too.
                   if constexpr (std::is_same_v<Args, NoArgs>)
                     return reply_of(body());
                   else
                     return reply_of(body(*args));
                 }};
}

std::vector<Command> build_table() {
  constexpr Runs now = Runs::at_once;
  constexpr Runs pool = Runs::pool;
  // Bodies that do not return a Result are wrapped in a lambda that makes one, since reply_of()
  // takes nothing else. A repeated name would hide the later row, because find_command() returns
  // the first match.
  return {
      row<NoArgs>("cancel_job", now, [] { runner::cancel_job(); return Result<void>{}; }),
      row<RunProcessArgs>("run_process", pool, run_process),
      row<RunExportArgs>("run_export", pool, run_export),
      row<RunBatchExportArgs>("run_batch_export", pool, run_batch_export),
      row<RunImportArgs>("run_import", pool, run_import),
      row<RunBatchImportArgs>("run_batch_import", pool, run_batch_import),
      row<RunImportCheckArgs>("run_import_check", pool, run_import_check),
      row<PathArgs>("open_project", pool, open_project),
      row<ReadRangeArgs>("read_range", pool, read_range),
      row<PathArgs>("extract_project_copc", pool, extract_project_copc),
      row<PathArgs>("extract_project_overlay", pool, extract_project_overlay),
      row<PathArgs>("extract_project_seg", pool, extract_project_seg),
      row<SaveBundleArgs>("save_project_bundle", pool, save_project_bundle),
      row<SaveEditArgs>("save_project_edit", pool, save_project_edit),
      row<SaveWithOverlayArgs>("save_project_with_overlay", pool, save_project_with_overlay),
      row<AcquireLockArgs>("acquire_project_lock", pool,
                           [](const AcquireLockArgs& a) { return Result<Json>(acquire_project_lock(a)); }),
      row<PathArgs>("release_project_lock", pool,
                    [](const PathArgs& a) { release_project_lock(a); return Result<void>{}; }),
      row<NoArgs>("memory_pressure", pool, memory_pressure),
      row<NoArgs>("available_memory_mb", now, available_memory_mb),
      row<NoArgs>("open_notices", now, open_notices),
      row<UrlArgs>("open_external", now, open_external),
      row<NoArgs>("third_party_summary", now, third_party_summary),
  };
}

}  // namespace

std::span<const Command> command_table() {
  // Built on the first call, which C++ guarantees happens once even across threads; the span and
  // pointers into it stay valid until the program's statics are destroyed.
  static const std::vector<Command> table = build_table();
  return table;
}

const Command* find_command(std::span<const Command> table, std::string_view name) {
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const Command& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace lumivex::commands
