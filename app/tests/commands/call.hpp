#pragma once
// Calling a command through the dispatcher and waiting for its one answer.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace lumivex::testing {

// The answer, or none when the name was not handled.
inline std::optional<commands::Answer> call(commands::Dispatcher& dispatcher, std::string_view name,
                                            commands::Payload payload) {
  auto answered = std::make_shared<std::promise<commands::Answer>>();
  auto answer = answered->get_future();
  if (!dispatcher.dispatch(name, std::move(payload),
                           [answered](commands::Answer a) { answered->set_value(std::move(a)); }))
    return std::nullopt;
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

inline std::optional<commands::Answer> call(std::string_view name, commands::Payload payload) {
  static commands::Dispatcher dispatcher;
  return call(dispatcher, name, std::move(payload));
}

}  // namespace lumivex::testing
