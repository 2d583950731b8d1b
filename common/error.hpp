#pragma once
// Errors travel as values: an Error is either "none" or a message.

#include <string>
#include <utility>
#include <variant>

namespace ostrel {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  // True when this value carries a failure, so `if (err) return err;` reads naturally.
  explicit operator bool() const noexcept { return failed_; }
  const std::string& message() const noexcept { return message_; }
  // The message, or "<nil>" for no error, as the status line prints it.
  std::string Text() const { return failed_ ? message_ : std::string("<nil>"); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  bool failed_ = false;
};

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  // The failure, or no error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace ostrel
