// The crash handlers: the panic hook and the fatal-signal handlers.
//
// A panic is a fault raised inside the program: `vimo::panic(...)` (a failed internal check), an
// exception escaping a task, or `std::terminate`. The hook logs it as the error event
// "process panicked" (target vimo_agent::crashlog, field `panic`) and then lets the report that
// was in place before it write to standard error. The fatal-signal handler writes one fixed
// line to standard error and lets the signal end the process as it would have.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vimo {

// Where a panic was raised and its message.
struct PanicInfo {
  std::string location;  // "file:line:column", or empty when unknown
  std::string message;
  // "panicked at {location}: {message}", or the message alone without a location.
  std::string text() const;
};

// The exception `panic` throws: a message and the place it was raised.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::source_location where);
  const std::string& location() const { return location_; }

 private:
  std::string location_;
};

// Raises a panic at the caller's location.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs the panic hook (over the one in place: the standard report when none was set), the
// terminate handler, and the handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. Also
// ignores SIGPIPE (a closed peer is an error value, not a death).
void install_crash_handlers();

// Runs the installed panic hook on `info` (the standard report alone before installation).
void panic_hook(const PanicInfo& info);
// The standard report: "panicked at ...", on standard error.
void default_panic_report(const PanicInfo& info);

// The panic information of a caught exception (null: an explicit std::terminate).
PanicInfo panic_info_of(std::exception_ptr payload);
// The text of a caught panic's payload: a thrown text, or the message of a thrown exception;
// anything else is "non-string panic payload".
std::string panic_payload_text(std::exception_ptr payload);

// The fatal-signal handler; async-signal-safe.
extern "C" void on_fatal_signal(int signal_number);
// The exact line the handler writes for a signal, line feed included.
std::string_view fatal_signal_line(int signal_number);

// Tests: replaces the hook that `panic_hook` runs; returns the previous one.
PanicHook set_panic_hook_for_test(PanicHook hook);

}  // namespace vimo
