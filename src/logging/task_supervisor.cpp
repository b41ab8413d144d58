#include "src/logging/task_supervisor.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "src/logging/crashlog.h"

namespace vimo {

namespace {

void log_with(log::Level level, std::string_view target, const std::string& message, std::span<const log::Field> fields,
              std::optional<log::Field> extra) {
  log::Subscriber* s = log::current_subscriber();
  if (s == nullptr || !s->enabled(level, target)) return;
  std::vector<log::Field> all(fields.begin(), fields.end());
  if (extra) all.push_back(std::move(*extra));
  s->emit(level, target, message, all);
}

bool is_cancellation(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

TaskOutcome log_task_end(const TaskEndMessages& m, std::span<const log::Field> fields, std::exception_ptr exception,
                         Status* result) {
  TaskOutcome outcome;
  if (exception && is_cancellation(exception)) {
    outcome.end = TaskEnd::Cancelled;
  } else if (exception) {
    panic_hook(panic_info_of(exception));
    outcome.end = TaskEnd::Panicked;
    outcome.panic_text = panic_payload_text(exception);
    log_with(m.panicked_level, m.target, m.panicked, fields, log::disp("message", outcome.panic_text));
  } else if (result != nullptr && !result->ok()) {
    outcome.end = TaskEnd::Failed;
    log_with(m.failed_level, m.target, m.failed, fields, log::error_field(result->error()));
    outcome.error.emplace(std::move(*result).error());
  } else {
    outcome.end = TaskEnd::Ended;
    log_with(m.ended_level, m.target, m.ended, fields, std::nullopt);
  }
  return outcome;
}

}  // namespace vimo
