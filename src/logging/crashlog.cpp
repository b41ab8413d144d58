#include "src/logging/crashlog.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "src/logging/logging.h"

namespace vimo {

namespace {

constexpr std::string_view kCrashlogLogTarget = "vimo_agent::crashlog";

constexpr char kLineSegv[] = "vimo-agent: fatal signal SIGSEGV (segmentation fault)\n";
constexpr char kLineBus[] = "vimo-agent: fatal signal SIGBUS\n";
constexpr char kLineIll[] = "vimo-agent: fatal signal SIGILL\n";
constexpr char kLineFpe[] = "vimo-agent: fatal signal SIGFPE\n";
constexpr char kLineAbrt[] = "vimo-agent: fatal signal SIGABRT (abort)\n";
constexpr char kLineOther[] = "vimo-agent: fatal signal\n";

std::mutex g_hook_mutex;
PanicHook g_hook;  // the installed panic hook; empty: the standard report
std::terminate_handler g_previous_terminate = nullptr;

void log_panic_event(const PanicInfo& info) {
  VIMO_ERROR(kCrashlogLogTarget, "process panicked", log::disp("panic", info.text()));
}

PanicHook current_hook() {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  return g_hook;
}

[[noreturn]] void on_terminate() {
  // An escaping exception or an explicit std::terminate: log it, then let the handler that
  // was in place report it and end the process (by default with abort, so SIGABRT's line
  // follows).
  PanicInfo info = panic_info_of(std::current_exception());
  log_panic_event(info);
  log::flush();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

std::string PanicInfo::text() const {
  if (location.empty()) return message;
  return fmt::format("panicked at {}: {}", location, message);
}

Panic::Panic(std::string message, std::source_location where)
    : std::runtime_error(std::move(message)),
      location_(fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column())) {}

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

void default_panic_report(const PanicInfo& info) {
  std::string text = info.text() + "\n";
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void panic_hook(const PanicInfo& info) {
  PanicHook hook = current_hook();
  if (hook)
    hook(info);
  else
    default_panic_report(info);
}

PanicHook set_panic_hook_for_test(PanicHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  return std::exchange(g_hook, std::move(hook));
}

PanicInfo panic_info_of(std::exception_ptr payload) {
  if (!payload) return PanicInfo{"", "std::terminate called"};
  try {
    std::rethrow_exception(payload);
  } catch (const Panic& p) {
    return PanicInfo{p.location(), p.what()};
  } catch (...) {
    return PanicInfo{"", panic_payload_text(std::current_exception())};
  }
}

std::string panic_payload_text(std::exception_ptr payload) {
  if (!payload) return "non-string panic payload";
  try {
    std::rethrow_exception(payload);
  } catch (const char* text) {
    return text != nullptr ? std::string(text) : "non-string panic payload";
  } catch (const std::string& text) {
    return text;
  } catch (const std::string_view& text) {
    return std::string(text);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "non-string panic payload";
  }
}

std::string_view fatal_signal_line(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return {kLineSegv, sizeof kLineSegv - 1};
    case SIGBUS:
      return {kLineBus, sizeof kLineBus - 1};
    case SIGILL:
      return {kLineIll, sizeof kLineIll - 1};
    case SIGFPE:
      return {kLineFpe, sizeof kLineFpe - 1};
    case SIGABRT:
      return {kLineAbrt, sizeof kLineAbrt - 1};
    default:
      return {kLineOther, sizeof kLineOther - 1};
  }
}

extern "C" void on_fatal_signal(int signal_number) {
  std::string_view line = fatal_signal_line(signal_number);
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void install_crash_handlers() {
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    PanicHook previous = std::move(g_hook);
    g_hook = [previous = std::move(previous)](const PanicInfo& info) {
      log_panic_event(info);
      if (previous)
        previous(info);
      else
        default_panic_report(info);
    };
  }
  std::terminate_handler previous = std::set_terminate(on_terminate);
  if (previous != on_terminate) g_previous_terminate = previous;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) std::signal(sig, on_fatal_signal);
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace vimo
