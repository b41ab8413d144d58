// The agent's one error value and the result type every fallible operation returns.
//
// An AgentError is a chain of texts, outermost first: context layers naming the operations that
// failed, then the innermost failure (a message or a kept source error of another facility),
// then that source's own sources. A backtrace is captured where the innermost failure first
// becomes an AgentError, only when VIMO_BACKTRACE=1 is set.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vimo {

class AgentError {
 public:
  AgentError(AgentError&&) noexcept;
  AgentError& operator=(AgentError&&) noexcept;
  AgentError(const AgentError&) = delete;
  AgentError& operator=(const AgentError&) = delete;
  ~AgentError();

  // A message error: a one-link chain, no source.
  static AgentError from_message(std::string message);
  // A kept source error of another facility: its text, then the texts of its own sources.
  static AgentError from_source(std::string text, std::vector<std::string> sources = {},
                                std::error_code code = {});
  // An operating-system I/O error: "<description> (os error N)".
  static AgentError from_io(std::error_code code);
  static AgentError from_errno(int err);

  // Adds one context layer outside the error (the backtrace already captured is kept).
  AgentError&& context(std::string text) &&;

  // The outermost text alone.
  std::string plain_text() const;
  // Every text, outermost first, joined by ": ".
  std::string chain_text() const;
  // The multi-line report with "Caused by:" and the optional backtrace.
  std::string report_text() const;
  // The texts of the chain in order.
  std::vector<std::string> chain() const;

  // The operating-system error code of the innermost source, when it is one.
  std::error_code code() const;
  bool has_backtrace() const;

  // Test hook: replaces the captured backtrace text.
  void set_backtrace_for_test(std::optional<std::string> text);

  // A typed record carried with the error, so that callers can recognise an error by its type
  // through any number of context layers (for instance a server's rejection of credentials).
  template <typename T>
  static AgentError from_record(T record, std::string text) {
    AgentError e = from_message(std::move(text));
    e.set_record(std::make_shared<const T>(std::move(record)), typeid(T));
    return e;
  }
  // The carried record when it is of type T, else null.
  template <typename T>
  const T* record() const {
    return static_cast<const T*>(record_of(typeid(T)));
  }

 private:
  struct Record;
  explicit AgentError(std::unique_ptr<Record> record);
  void set_record(std::shared_ptr<const void> value, const std::type_info& type);
  const void* record_of(const std::type_info& type) const;
  std::unique_ptr<Record> record_;
};

// Whether backtraces are captured (VIMO_BACKTRACE=1); read once per process.
bool backtrace_enabled();

std::string io_error_text(std::error_code code);

inline AgentError error_from_message(std::string message) {
  return AgentError::from_message(std::move(message));
}
template <typename... Args>
AgentError error_fmt(fmt::format_string<Args...> f, Args&&... args) {
  return AgentError::from_message(fmt::format(f, std::forward<Args>(args)...));
}
inline AgentError error_from_io_error(std::error_code code) { return AgentError::from_io(code); }

// The outcome of a fallible operation: a value or an AgentError.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(AgentError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, AgentError> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  AgentError& error() & { assert(!ok()); return std::get<1>(state_); }
  const AgentError& error() const& { assert(!ok()); return std::get<1>(state_); }
  AgentError&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  // Adds a context layer on failure; the success path passes through untouched.
  Result&& context(std::string_view text) && {
    if (!ok()) std::move(std::get<1>(state_)).context(std::string(text));
    return std::move(*this);
  }
  // Same, with the text built only after the failure.
  template <typename F>
  Result&& with_context(F&& make_text) && {
    if (!ok()) std::move(std::get<1>(state_)).context(std::string(make_text()));
    return std::move(*this);
  }

 private:
  std::variant<T, AgentError> state_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(AgentError error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  AgentError& error() & { assert(!ok()); return *error_; }
  const AgentError& error() const& { assert(!ok()); return *error_; }
  AgentError&& error() && { assert(!ok()); return std::move(*error_); }
  Result&& context(std::string_view text) && {
    if (!ok()) std::move(*error_).context(std::string(text));
    return std::move(*this);
  }
  template <typename F>
  Result&& with_context(F&& make_text) && {
    if (!ok()) std::move(*error_).context(std::string(make_text()));
    return std::move(*this);
  }

 private:
  std::optional<AgentError> error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

// Context helpers over a std::error_code result of an I/O call.
inline Status io_status(std::error_code ec, std::string_view context) {
  if (!ec) return {};
  return std::move(AgentError::from_io(ec).context(std::string(context)));
}

}  // namespace vimo

// Propagates the error of a Result expression out of the enclosing function.
#define VIMO_CONCAT_INNER(a, b) a##b
#define VIMO_CONCAT(a, b) VIMO_CONCAT_INNER(a, b)
#define VIMO_TRY_IMPL(tmp, decl, expr)             \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return std::move(tmp).error();    \
  decl = std::move(tmp).value()
// VIMO_TRY(auto x, expr);  assigns the value or returns the error.
#define VIMO_TRY(decl, expr) VIMO_TRY_IMPL(VIMO_CONCAT(vimo_try_, __LINE__), decl, expr)
// VIMO_CHECK(expr);  for Status-returning expressions.
#define VIMO_CHECK(expr)                                          \
  do {                                                            \
    auto vimo_check_tmp = (expr);                                 \
    if (!vimo_check_tmp.ok()) return std::move(vimo_check_tmp).error(); \
  } while (0)
// Coroutine forms.
#define VIMO_CO_TRY_IMPL(tmp, decl, expr)          \
  auto tmp = (expr);                               \
  if (!tmp.ok()) co_return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define VIMO_CO_TRY(decl, expr) VIMO_CO_TRY_IMPL(VIMO_CONCAT(vimo_cotry_, __LINE__), decl, expr)
#define VIMO_CO_CHECK(expr)                                          \
  do {                                                               \
    auto vimo_check_tmp = (expr);                                    \
    if (!vimo_check_tmp.ok()) co_return std::move(vimo_check_tmp).error(); \
  } while (0)
