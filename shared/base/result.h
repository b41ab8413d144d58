// The outcome of a fallible operation: a value or an error of type E. The agent's results carry its
// AgentError (src/base/error.h gives E that default); the JSON engine's carry a JsonError. Result<void, E>
// is the form for an operation that only succeeds or fails.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vimo {

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<
                            std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                            !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(state_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

  // For an error type with context layers: adds one on failure; the success path passes through
  // untouched.
  Result&& context(std::string_view text) && {
    if (!ok()) std::get<1>(state_) = std::move(std::get<1>(state_)).context(std::string(text));
    return std::move(*this);
  }
  // Same, with the text built only after the failure.
  template <typename F>
  Result&& with_context(F&& make_text) && {
    if (!ok()) std::get<1>(state_) = std::move(std::get<1>(state_)).context(std::string(make_text()));
    return std::move(*this);
  }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & {
    assert(!ok());
    return *error_;
  }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

  Result&& context(std::string_view text) && {
    if (!ok()) error_ = std::move(*error_).context(std::string(text));
    return std::move(*this);
  }
  template <typename F>
  Result&& with_context(F&& make_text) && {
    if (!ok()) error_ = std::move(*error_).context(std::string(make_text()));
    return std::move(*this);
  }

 private:
  std::optional<E> error_;
};

}  // namespace vimo
