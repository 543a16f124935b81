#pragma once
// The dispatch entry that the window shell, the command-line driver and the tests call.
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "commands/command_table.hpp"
#include "commands/payload.hpp"
#include "commands/worker_pool.hpp"

namespace lumivex::commands {

using Answerer = std::function<void(Answer)>;

class Dispatcher {
 public:
  explicit Dispatcher(std::span<const Command> table = command_table(),
                      std::size_t max_pool_threads = 64);

  // False when the name is not in the table. Otherwise the call is answered exactly once
  // through `answer`: before returning for the five commands that run at once, later on
  // a pool thread for the others.
  bool dispatch(std::string_view name, Payload payload, Answerer answer);

 private:
  std::span<const Command> table_;
  WorkerPool pool_;
};

// The answer of one call: the body's reply written out, or its error text.
Answer encode_answer(Result<Reply> result);

// "「{name}」の処理が予期せず止まりました": a call that ended abnormally; with "（メモリが足りません）"
// when memory ran out, as both the dispatcher and the command-line driver tell it.
std::string stopped_text(std::string_view name);
std::string out_of_memory_text(std::string_view name);

// "Command {} not found": the shell's rejection of an unhandled name.
std::string command_not_found(std::string_view name);

}  // namespace lumivex::commands
