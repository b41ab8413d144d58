// Structured log events: a level, a target naming the module, a message and named fields.
//
//   VIMO_INFO(kLogTarget, "connected", log::disp("url", url), log::dbg("attempt", n));
//
// The message expression and the fields are evaluated only when the event passes the filter.
//
// The process-wide subscriber writes every event that passes its filter as one line to three
// layers, in this order: standard output (colour optional, no target), the helper log file when
// one is open (never colour, no target) and the in-memory log buffer (never colour, with the
// target; see src/logbuf.h). A line reads
//
//   2026-12-14T13:30:00.000001Z  INFO connected url=wss://x attempt=1
//
// and in the buffer
//
//   2026-12-14T13:30:00.000001Z  INFO vimo_agent::run: connected url=wss://x attempt=1
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "src/logging/rate_limit.h"

namespace vimo {
class AgentError;
class LogBuffer;
}  // namespace vimo

namespace vimo::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named field; `display` marks a value written bare (control bytes escaped), otherwise it is
// written in debug form (texts in double quotes with escapes). Field names are literals: they must outlive the event.
struct Field {
  std::string_view name;
  std::string value;
  bool display = false;
};

// The debug form of a text: double quotes, with escapes.
std::string debug_quote(std::string_view text);
// Appends the display form of a text: as it is, except that control bytes (C0 and DEL) are
// written escaped as in the debug form, so no value can end a line or start another.
void append_display(std::string& out, std::string_view text);

inline Field dbg(std::string_view name, std::string_view text) { return Field{name, debug_quote(text), false}; }
inline Field dbg(std::string_view name, const std::string& text) { return dbg(name, std::string_view(text)); }
inline Field dbg(std::string_view name, const char* text) { return dbg(name, std::string_view(text)); }
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
Field dbg(std::string_view name, T value) {
  if constexpr (std::is_same_v<T, bool>)
    return Field{name, value ? "true" : "false", false};
  else
    return Field{name, fmt::format("{}", value), false};
}
template <typename T>
Field disp(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value), true};
}
// The `error` field of an event: the error's chain text.
Field error_field(const AgentError& error);

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// `emit` under the installed subscriber's rate limit for the kind (target and message); see
// src/logging/rate_limit.h.
void emit_limited(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {});

// A line longer than this (fields that were not clipped) is cut, so no one event can fill the
// buffer or a log file.
inline constexpr std::size_t kMaxLogLineBytes = 16384;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The event filter: comma-separated directives, blanks around each ignored, empty ones skipped.
//   LEVEL          the level of every target no other directive names
//   TARGET=LEVEL   the level of TARGET and its children (TARGET::...); the longest match wins,
//                  and of two equal targets the later one
//   TARGET         TARGET and its children at every level
// LEVEL is off, error, warn, info, debug or trace (any case) or 0 to 5. A TARGET is made of
// letters, digits and "_:.-", starting with a letter or "_". Without a bare LEVEL, targets no directive names are off.
// A text with one malformed directive, or with none at all, is not a filter.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any event of `target` or of its children can pass with; none when
  // all are off. Bridged libraries use it as their own threshold.
  std::optional<Level> max_level(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::uint8_t limit;  // 0: off, else the most verbose Level passed
  };
  std::uint8_t limit_for(std::string_view target) const;
  std::vector<Directive> directives_;
  std::uint8_t default_limit_ = 0;
};

// Whether a filter text parses (every directive well formed).
bool filter_parses(std::string_view filter);

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_text(Level level);
// The event time as YYYY-MM-DDTHH:MM:SS.ffffffZ (UTC, microseconds), or "<unknown time>".
std::string format_event_time(std::chrono::system_clock::time_point time);

struct LineStyle {
  bool colour = false;       // ANSI colour and style sequences on the time, level and field names
  bool with_target = false;  // the target and ": " after the level
};
// One event as a line, ended by a line feed.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, LineStyle style);

// Whether the output layer writing to `fd` uses colour: only when `fd` is a terminal and
// `no_color` (the `NO_COLOR` variable, null when unset) is unset or empty. A file or a pipe never
// gets colour sequences.
bool colour_wanted(int fd, const char* no_color);
// The same for standard output and this process's environment.
bool standard_output_wants_colour();

// How the process-wide subscriber is built.
struct SubscriberOptions {
  std::string filter = "info,vimo_agent=info";
  bool colour = true;
  // Also append every line to this file (the helper log), when set. It is opened without
  // following a symbolic link, created with mode 0600, and used only when it is a regular file
  // owned by this process's effective user; otherwise that layer is left out, silently.
  std::optional<std::string> helper_log_path;
  // Replaces standard output as the output layer's writer (tests).
  std::function<void(std::string_view line)> output;
  // The time stamped on events; the system clock when empty.
  Clock clock;
  // The buffer layer's buffer; the process-wide log buffer when null.
  LogBuffer* buffer = nullptr;
  // How the `*_LIMITED` events are thinned out.
  RateLimitOptions rate_limit;
};

// The event filter and the three layers. Safe to use from any thread.
class Subscriber {
 public:
  // A filter text that does not parse leaves the default "info,vimo_agent=info".
  explicit Subscriber(SubscriberOptions options);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool enabled(Level level, std::string_view target) const;
  void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
  void emit_limited(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
  const Filter& filter() const;
  // Calls `wake` (from the logging thread, so it must be quick) each time another `every_bytes`
  // have gone to standard output: the log-file maintenance rotates early under a flood.
  void watch_output(std::uint64_t every_bytes, std::function<void()> wake);
  bool has_helper_file() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Builds the process-wide subscriber and installs it (the libraries' own logs join it through
// src/logging/log_bridge.h once they are used). Fails when a subscriber is installed already.
bool install_subscriber(const SubscriberOptions& options);
// The installed subscriber, or null.
Subscriber* current_subscriber();
// Flushes standard output (before an `_exit`).
void flush();

// Tests: makes `options`' subscriber the process-wide one for the guard's life, then puts the
// previous one back. No other thread may be logging when the guard ends.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(SubscriberOptions options);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;
  Subscriber& subscriber() { return *subscriber_; }

 private:
  std::unique_ptr<Subscriber> subscriber_;
  Subscriber* previous_;
};

// Tests: a process-wide subscriber whose output layer collects the lines (no colour, no helper
// file, a private buffer) for the guard's life.
class CapturedLog {
 public:
  explicit CapturedLog(std::string filter = "trace", Clock clock = {});
  ~CapturedLog();
  // The output lines so far, without their line feeds.
  std::vector<std::string> lines() const;
  // The buffer layer's lines (read-out form).
  std::vector<std::string> buffer_lines() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vimo::log

#define VIMO_LOG(level, target, message, ...)                                                                       \
  do {                                                                                                              \
    if (::vimo::log::enabled(level, target)) ::vimo::log::emit(level, target, message __VA_OPT__(, {__VA_ARGS__})); \
  } while (0)
#define VIMO_ERROR(target, message, ...) VIMO_LOG(::vimo::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VIMO_WARN(target, message, ...) VIMO_LOG(::vimo::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VIMO_INFO(target, message, ...) VIMO_LOG(::vimo::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VIMO_DEBUG(target, message, ...) VIMO_LOG(::vimo::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VIMO_TRACE(target, message, ...) VIMO_LOG(::vimo::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)

// The rate-limited forms (src/logging/rate_limit.h): for events a peer can cause at any rate.
#define VIMO_LOG_LIMITED(level, target, message, ...)                                \
  do {                                                                               \
    if (::vimo::log::enabled(level, target))                                         \
      ::vimo::log::emit_limited(level, target, message __VA_OPT__(, {__VA_ARGS__})); \
  } while (0)
#define VIMO_WARN_LIMITED(target, message, ...) \
  VIMO_LOG_LIMITED(::vimo::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VIMO_INFO_LIMITED(target, message, ...) \
  VIMO_LOG_LIMITED(::vimo::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VIMO_ERROR_LIMITED(target, message, ...) \
  VIMO_LOG_LIMITED(::vimo::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)

namespace vimo::log {
// Starts the log-file maintenance once per process: the helper log for helper roles, the
// service log otherwise (see src/log_rotation.h).
void init_log_file(bool helper);
}  // namespace vimo::log
