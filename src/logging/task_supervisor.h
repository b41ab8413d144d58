// Logs how a spawned task ended, in one of three forms: "... failed" (it returned an error),
// "... panicked" (an exception escaped it) or "... ended" (it finished).
//
//   boost::asio::co_spawn(executor, session_task(...),
//       supervise_task({kLogTarget, "session failed", "session panicked", "session ended"},
//                      {log::disp("session_id", id)},
//                      [](const TaskOutcome& outcome) { ... }));
//
// A panic runs the panic hook first (the "process panicked" event and the standard report),
// then the task's own panicked event with the field `message`; a failure carries the field
// `error`; every form carries the fields given. A task that ended because it was cancelled
// (operation_aborted escaped it, as on a session's teardown) is no panic: nothing is logged and
// the outcome says Cancelled.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/logging/logging.h"

namespace vimo {

struct TaskEndMessages {
  std::string_view target;
  std::string failed;    // "... failed"
  std::string panicked;  // "... panicked"
  std::string ended;     // "... ended"
  log::Level failed_level = log::Level::Error;
  log::Level panicked_level = log::Level::Error;
  log::Level ended_level = log::Level::Info;
};

enum class TaskEnd { Ended, Failed, Panicked, Cancelled };

struct TaskOutcome {
  TaskEnd end = TaskEnd::Ended;
  std::optional<AgentError> error;  // Failed: the task's error
  std::string panic_text;           // Panicked: the payload's text
};

// Logs the end of a task from what its completion handler received; `result` is null for a
// task that returns nothing.
TaskOutcome log_task_end(const TaskEndMessages& messages, std::span<const log::Field> fields,
                         std::exception_ptr exception, Status* result);

// A completion handler for co_spawn of a Task<void> or a Task<Status> that logs the task's end
// and then hands the outcome to `on_end`.
class TaskSupervisor {
 public:
  using OnEnd = std::function<void(TaskOutcome&)>;
  TaskSupervisor(TaskEndMessages messages, std::vector<log::Field> fields, OnEnd on_end)
      : messages_(std::move(messages)), fields_(std::move(fields)), on_end_(std::move(on_end)) {}

  void operator()(std::exception_ptr exception) { finish(exception, nullptr); }
  void operator()(std::exception_ptr exception, Status result) { finish(exception, &result); }

 private:
  void finish(std::exception_ptr exception, Status* result) {
    TaskOutcome outcome = log_task_end(messages_, fields_, exception, result);
    if (on_end_) on_end_(outcome);
  }
  TaskEndMessages messages_;
  std::vector<log::Field> fields_;
  OnEnd on_end_;
};

inline TaskSupervisor supervise_task(TaskEndMessages messages, std::vector<log::Field> fields = {},
                                     TaskSupervisor::OnEnd on_end = {}) {
  return TaskSupervisor(std::move(messages), std::move(fields), std::move(on_end));
}

}  // namespace vimo
