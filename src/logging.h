// Structured log events: a level, a target naming the module, a message and named fields.
//
//   VIMO_INFO(kLogTarget, "connected", log::disp("url", url), log::dbg("attempt", n));
//
// The message expression and the fields are evaluated only when the event passes the filter.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vimo {
class AgentError;
}

namespace vimo::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named field; `display` marks a value written bare, otherwise it is written in debug form
// (texts in double quotes with escapes).
struct Field {
  std::string_view name;
  std::string value;
  bool display = false;
};

// The debug form of a text: double quotes, with escapes.
std::string debug_quote(std::string_view text);

inline Field dbg(std::string_view name, std::string_view text) {
  return Field{name, debug_quote(text), false};
}
inline Field dbg(std::string_view name, const std::string& text) {
  return dbg(name, std::string_view(text));
}
inline Field dbg(std::string_view name, const char* text) { return dbg(name, std::string_view(text)); }
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
Field dbg(std::string_view name, T value) {
  if constexpr (std::is_same_v<T, bool>) return Field{name, value ? "true" : "false", false};
  else return Field{name, fmt::format("{}", value), false};
}
template <typename T>
Field disp(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value), true};
}
// The `error` field of an event: the error's chain text.
Field error_field(const AgentError& error);

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// The process-wide subscriber, installed once at start-up.
struct SubscriberOptions {
  std::string filter = "info,vimo_agent=info";
  bool colour = true;
  // Also append every line to this file (the helper log), when set.
  std::optional<std::string> helper_log_path;
};
// Fails when a subscriber is installed already.
bool install_subscriber(const SubscriberOptions& options);
// Whether a filter text parses (every directive well formed).
bool filter_parses(std::string_view filter);

}  // namespace vimo::log

#define VIMO_LOG(level, target, message, ...)                                   \
  do {                                                                          \
    if (::vimo::log::enabled(level, target))                                    \
      ::vimo::log::emit(level, target, message __VA_OPT__(, {__VA_ARGS__}));    \
  } while (0)
#define VIMO_ERROR(target, message, ...) VIMO_LOG(::vimo::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VIMO_WARN(target, message, ...) VIMO_LOG(::vimo::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VIMO_INFO(target, message, ...) VIMO_LOG(::vimo::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VIMO_DEBUG(target, message, ...) VIMO_LOG(::vimo::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VIMO_TRACE(target, message, ...) VIMO_LOG(::vimo::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)

namespace vimo::log {
// Starts the log-file maintenance once per process: the helper log for helper roles, the
// service log otherwise.
void init_log_file(bool helper);
}  // namespace vimo::log
