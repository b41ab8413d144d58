// The agent's one error value, and the result type every fallible operation returns: the Result
// template of shared/base/result.h, whose error is an AgentError unless another type is named.
//
// An AgentError is a chain of texts, outermost first: context layers naming the operations that
// failed, then the innermost failure (a message or a kept source error of another facility),
// then that source's own sources. A backtrace is captured where the innermost failure first
// becomes an AgentError, only when VIMO_BACKTRACE=1 is set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared/base/result.h"

namespace vimo {

class AgentError;
// A message error: a one-link chain, no source.
AgentError error_from_message(std::string message);

class AgentError {
 public:
  AgentError(AgentError&&) noexcept;
  AgentError& operator=(AgentError&&) noexcept;
  AgentError(const AgentError&) = delete;
  AgentError& operator=(const AgentError&) = delete;
  ~AgentError();

  friend AgentError error_from_message(std::string message);
  // A kept source error of another facility: its text, then the texts of its own sources.
  static AgentError from_source(std::string text, std::vector<std::string> sources = {}, std::error_code code = {});
  // An operating-system I/O error: "<description> (os error N)".
  static AgentError from_io(std::error_code code);
  static AgentError from_errno(int err);

  // Adds one context layer outside the error (the backtrace already captured is kept).
  [[nodiscard]] AgentError context(std::string text) &&;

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

  // Test hook: replaces the captured backtrace text.
  void set_backtrace_for_test(std::optional<std::string> text);

  // A typed record carried with the error, so that callers can recognise an error by its type
  // through any number of context layers (for instance a server's rejection of credentials).
  template <typename T>
  static AgentError from_record(T record, std::string text) {
    AgentError e = error_from_message(std::move(text));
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

template <typename... Args>
AgentError error_fmt(fmt::format_string<Args...> f, Args&&... args) {
  return error_from_message(fmt::format(f, std::forward<Args>(args)...));
}

// Every agent result carries an AgentError unless it names another error type.
template <typename T, typename E = AgentError>
class Result;

using Status = Result<void>;

}  // namespace vimo

// Propagates the error of a Result expression out of the enclosing function.
#define VIMO_CONCAT_INNER(a, b) a##b
#define VIMO_CONCAT(a, b) VIMO_CONCAT_INNER(a, b)
#define VIMO_TRY_IMPL(tmp, decl, expr)          \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
// VIMO_TRY(auto x, expr);  assigns the value or returns the error.
#define VIMO_TRY(decl, expr) VIMO_TRY_IMPL(VIMO_CONCAT(vimo_try_, __LINE__), decl, expr)
// VIMO_CHECK(expr);  for Status-returning expressions.
#define VIMO_CHECK(expr)                                                \
  do {                                                                  \
    auto vimo_check_tmp = (expr);                                       \
    if (!vimo_check_tmp.ok()) return std::move(vimo_check_tmp).error(); \
  } while (0)
// Coroutine forms.
#define VIMO_CO_TRY_IMPL(tmp, decl, expr)          \
  auto tmp = (expr);                               \
  if (!tmp.ok()) co_return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define VIMO_CO_TRY(decl, expr) VIMO_CO_TRY_IMPL(VIMO_CONCAT(vimo_cotry_, __LINE__), decl, expr)
#define VIMO_CO_CHECK(expr)                                                \
  do {                                                                     \
    auto vimo_check_tmp = (expr);                                          \
    if (!vimo_check_tmp.ok()) co_return std::move(vimo_check_tmp).error(); \
  } while (0)
