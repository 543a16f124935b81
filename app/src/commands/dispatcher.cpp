#include "commands/dispatcher.hpp"

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "commands/used_folders.hpp"
#include "platform/folders.hpp"

namespace lumivex::commands {
namespace {

// The dispatcher holds the commands' only catch: a body, or the writing of its reply, that
// ends abnormally becomes the error "thread error: ..." and the next call works as before.
// What was thrown is a library's or the run time's English, which tells a user nothing: only a
// shortage of memory is named. The other runs' cache directories the arguments name are held
// while the body runs.
Answer guarded_answer(const Command& command, const Payload& payload) {
  try {
    const auto held = hold_used_folders(payload, platform::cache_dir());
    return encode_answer(command.call(payload));
  } catch (const std::bad_alloc&) {
    return encode_answer(Failure{"thread error: " + out_of_memory_text(command.name)});
  } catch (...) {
    return encode_answer(Failure{"thread error: " + stopped_text(command.name)});
  }
}

}  // namespace

Dispatcher::Dispatcher(std::span<const Command> table, std::size_t max_pool_threads)
    : table_(table), pool_(max_pool_threads) {}

bool Dispatcher::dispatch(std::string_view name, Payload payload, Answerer answer) {
  const Command* command = find_command(table_, name);
  if (command == nullptr) return false;
  if (command->runs == Runs::at_once) {
    answer(guarded_answer(*command, payload));
    return true;
  }
  pool_.submit([command, payload = std::move(payload), answer = std::move(answer)] {
    answer(guarded_answer(*command, payload));
  });
  return true;
}

Answer encode_answer(Result<Reply> result) {
  Answer answer;
  if (!result.ok()) {
    answer.kind = Answer::Kind::error;
    answer.text = result.error();
    return answer;
  }
  Reply& reply = result.value();
  if (auto* bytes = std::get_if<Bytes>(&reply)) {
    answer.kind = Answer::Kind::bytes;
    answer.bytes = std::move(*bytes);
  } else if (auto* json = std::get_if<Json>(&reply)) {
    if (json::too_deep(*json)) {
      answer.kind = Answer::Kind::error;
      answer.text = json::too_deep_text();
      return answer;
    }
    answer.text = compact_json(*json);
  } else if (auto* text = std::get_if<JsonString>(&reply)) {
    answer.text = compact_json(Json(std::move(text->text)));
  } else {
    answer.text = "null";
  }
  return answer;
}

std::string stopped_text(std::string_view name) { return "「" + std::string(name) + "」の処理が予期せず止まりました"; }

std::string out_of_memory_text(std::string_view name) { return stopped_text(name) + "（メモリが足りません）"; }

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace lumivex::commands
