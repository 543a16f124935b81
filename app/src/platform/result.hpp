#pragma once
// A value or the message of the step that failed. Errors are values: nothing in the
// core throws across its functions, and callers pass the message on unchanged.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lumivex::platform {

struct Failure {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Failure failure) : state_(std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(state_).message; }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)) {}

  bool ok() const { return !failure_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return failure_->message; }

 private:
  std::optional<Failure> failure_;
};

// The failure of an earlier step, with this step's prefix ("作成失敗: " ...).
inline Failure prefixed(std::string_view prefix, const std::string& message) {
  return Failure{std::string(prefix) + message};
}

}  // namespace lumivex::platform
