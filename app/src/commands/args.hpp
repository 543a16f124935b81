#pragma once
// The argument decoder: each command's argument struct declares its fields once, in
// decoding order, in a static `fields()`; `decode_args` reads them from the payload and
// stops at the first failure with the command surface's own message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/payload.hpp"
#include "commands/result.hpp"

namespace lumivex::commands {

template <class Args, class T>
struct Field {
  const char* key;
  T Args::*member;
};

template <class Args, class T>
constexpr Field<Args, T> field(const char* key, T Args::*member) {
  return {key, member};
}

// Commands without arguments.
struct NoArgs {
  static constexpr auto fields() { return std::tuple<>{}; }
};

// Reads one present, non-absent value into `out`; gives the mismatch as a reason.
std::optional<std::string> read_value(const Json& value, std::string& out);
std::optional<std::string> read_value(const Json& value, std::uint64_t& out);
std::optional<std::string> read_value(const Json& value, bool& out);
std::optional<std::string> read_value(const Json& value, std::vector<std::string>& out);
std::optional<std::string> read_value(const Json& value, std::vector<double>& out);
std::optional<std::string> read_value(const Json& value, Json& out);

std::string invalid_args_message(std::string_view command, std::string_view key,
                                 std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Decodes one field; on failure stores the message and tells the caller to stop.
template <class Args, class T>
bool decode_field(std::string_view command, const Payload& payload, Args& args,
                  const Field<Args, T>& f, std::optional<Failure>& failure) {
  auto fail = [&](const std::string& reason) {
    failure = Failure{invalid_args_message(command, f.key, reason)};
    return false;
  };
  if (!std::holds_alternative<Json>(payload)) return fail(bytes_payload_reason(command, f.key));
  const Json& object = std::get<Json>(payload);
  const Json* value = nullptr;
  if (object.is_object()) {
    auto it = object.find(f.key);
    if (it != object.end()) value = &*it;
  }
  if constexpr (is_optional<T>::value) {
    if (value == nullptr || value->is_null()) {
      args.*(f.member) = std::nullopt;
      return true;
    }
    typename T::value_type decoded{};
    if (auto reason = read_value(*value, decoded)) return fail(*reason);
    args.*(f.member) = std::move(decoded);
    return true;
  } else {
    if (value == nullptr) return fail(missing_key_reason(command, f.key));
    if (auto reason = read_value(*value, args.*(f.member))) return fail(*reason);
    return true;
  }
}

}  // namespace detail

template <class Args>
Result<Args> decode_args(std::string_view command, const Payload& payload) {
  Args args{};
  std::optional<Failure> failure;
  std::apply(
      [&](const auto&... fields) {
        (void)(detail::decode_field(command, payload, args, fields, failure) && ...);
      },
      Args::fields());
  if (failure) return *failure;
  return args;
}

}  // namespace lumivex::commands
