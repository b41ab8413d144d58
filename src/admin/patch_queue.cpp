#include "src/admin/patch_queue.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "src/admin/patch_queue_file.h"
#include "src/logging/logging.h"
#include "src/logging/server_text.h"
#include "src/platform/macos/power.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::patch_queue";
using Clock = std::chrono::steady_clock;

bool is_queued(const Persisted& state, const std::string& attempt_id) {
  return std::any_of(state.jobs.begin(), state.jobs.end(),
                     [&](const Job& job) { return job.attempt_id == attempt_id; });
}

void remove_jobs(Persisted& state, const std::string& attempt_id) {
  std::erase_if(state.jobs, [&](const Job& job) { return job.attempt_id == attempt_id; });
}

AgentMessage progress(const std::string& device_id, const Job& job, PatchInstallStep step, StepStatus status,
                      std::uint8_t percent, std::string message) {
  return agent::PatchInstallProgress{.device_id = device_id,
                                     .attempt_id = job.attempt_id,
                                     .patch_id = job.patch_id,
                                     .step = step,
                                     .status = status,
                                     .message = std::move(message),
                                     .progress_percent = percent,
                                     .envelope = Envelope::now()};
}

// Sends to the server; a closed queue drops the message and the work goes on.
Task<void> send_ignoring_failure(AgentSender& sender, AgentMessage message) {
  (void)co_await sender.send(std::move(message));
}

Status restart_machine() { return platform::perform_power_action(PowerAction::Reboot); }

}  // namespace

PatchQueue::PatchQueue(PatchQueueOptions options) : options_(std::move(options)) {
  if (options_.file.empty()) options_.file = patch_queue_path().value_or(std::filesystem::path());
  if (!options_.restart) options_.restart = restart_machine;
  if (options_.operation_lock == nullptr) options_.operation_lock = &patch_operation_lock();
  if (options_.pool == nullptr) options_.pool = &patch_tool_pool();
}

std::shared_ptr<PatchQueue> PatchQueue::create(PatchQueueOptions options) {
  return std::shared_ptr<PatchQueue>(new PatchQueue(std::move(options)));
}

std::shared_ptr<PatchQueue> service_patch_queue() {
  static const std::shared_ptr<PatchQueue> queue = PatchQueue::create();
  return queue;
}

void PatchQueue::save(const State& state) const {
  if (!options_.file.empty()) save_patch_queue(state.persisted, options_.file);
}

Task<Persisted> PatchQueue::snapshot() {
  auto state = co_await state_.lock();
  co_return state->persisted;
}

Task<bool> PatchQueue::worker_running() {
  auto state = co_await state_.lock();
  co_return state->worker_running;
}

Task<void> PatchQueue::enqueue(Job job, std::string device_id, AgentSender sender) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = co_await state_.lock();
  if (is_queued(state->persisted, job.attempt_id)) {
    VIMO_DEBUG(kLogTarget, "patch already queued; ignoring duplicate", log::server_dbg("attempt_id", job.attempt_id));
    co_return;
  }
  // Sent under the lock, so the acceptance always goes out before anything the worker says of it.
  AgentMessage queued = progress(device_id, job, PatchInstallStep::Accepted, StepStatus::Succeeded, 5,
                                 fmt::format("Queued for install: {}", job.title));
  co_await send_ignoring_failure(sender, std::move(queued));
  job.awaiting_reboot = false;
  state->persisted.jobs.push_back(std::move(job));
  save(*state);
  ensure_worker(state, ex, std::move(device_id), std::move(sender));
}

Task<void> PatchQueue::resume(std::string device_id, AgentSender sender) {
  if (resumed_.exchange(true)) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  // Read on the pool before the lock is taken, so no slow file holds up the queue. A job queued
  // meanwhile has been saved alone; the stored jobs, older, go before it and the save below
  // writes them all.
  Persisted loaded;
  if (!options_.file.empty()) {
    const std::filesystem::path& file = options_.file;
    loaded = co_await spawn_blocking(*options_.pool, [&file] { return load_patch_queue(file); });
  }
  if (loaded.jobs.empty()) co_return;
  VIMO_INFO(kLogTarget, "resuming persisted patch queue after restart", log::dbg("count", loaded.jobs.size()),
            log::dbg("fruitless_reboots", loaded.fruitless_reboots));
  auto state = co_await state_.lock();
  state->persisted.fruitless_reboots = loaded.fruitless_reboots;
  std::size_t at = 0;
  for (Job& job : loaded.jobs) {
    if (is_queued(state->persisted, job.attempt_id)) continue;
    job.awaiting_reboot = false;
    state->persisted.jobs.insert(state->persisted.jobs.begin() + static_cast<std::ptrdiff_t>(at++), std::move(job));
  }
  save(*state);
  ensure_worker(state, ex, std::move(device_id), std::move(sender));
}

void PatchQueue::ensure_worker(Access& state, const boost::asio::any_io_executor& ex, std::string device_id,
                               AgentSender sender) {
  if (state->worker_running) return;  // the running worker keeps its own sender
  state->worker_running = true;
  Task<void> worker = run_worker(shared_from_this(), std::move(device_id), std::move(sender));
  boost::asio::co_spawn(ex, std::move(worker), boost::asio::detached);
}

Task<void> PatchQueue::run_worker(std::shared_ptr<PatchQueue> self, std::string device_id, AgentSender sender) {
  co_await self->settle();
  CycleEnd end = CycleEnd::Next;
  while (end == CycleEnd::Next) end = co_await self->run_cycle(device_id, sender);
  if (end == CycleEnd::Idle) co_return;  // the flag went with the empty batch
  sender.reset();
  auto state = co_await self->state_.lock();
  state->worker_running = false;
}

Task<std::size_t> PatchQueue::queued_count() {
  auto state = co_await state_.lock();
  co_return state->persisted.jobs.size();
}

Task<void> PatchQueue::settle() {
  const auto& t = options_.timings;
  const auto start = Clock::now();
  std::size_t noted = co_await queued_count();
  std::chrono::milliseconds stable{0};
  while (stable < t.settle && Clock::now() - start < t.longest_wait) {
    co_await sleep_for(t.poll);
    const std::size_t now = co_await queued_count();
    if (now == noted) {
      stable += t.poll;
    } else {
      noted = now;
      stable = std::chrono::milliseconds(0);
    }
  }
}

Task<PatchQueue::CycleEnd> PatchQueue::run_cycle(const std::string& device_id, AgentSender& sender) {
  std::vector<Job> batch;
  {
    auto state = co_await state_.lock();
    for (const Job& job : state->persisted.jobs) {
      if (!job.awaiting_reboot) batch.push_back(job);
    }
    if (batch.empty()) {
      // Cleared in the same locked section, so a job queued from now on starts a new worker.
      state->worker_running = false;
      sender.reset();
      co_return CycleEnd::Idle;
    }
  }

  const std::string announcement = fmt::format("Installing as part of a batch of {}", batch.size());
  for (const Job& job : batch) {
    AgentMessage m = progress(device_id, job, PatchInstallStep::Installing, StepStatus::Running, 40, announcement);
    co_await send_ignoring_failure(sender, std::move(m));
  }

  std::vector<PatchOutcome> outcomes;
  outcomes.reserve(batch.size());
  for (const Job& job : batch) {
    AsyncMutex::Guard operation = co_await options_.operation_lock->lock();
    const std::string& patch_id = job.patch_id;
    const auto limit = options_.install_limit;
    PatchOutcome outcome;
    if (options_.install) {
      auto& install = options_.install;
      auto install_one = [&install, &patch_id, limit] { return install(patch_id, limit); };
      outcome = co_await spawn_blocking(*options_.pool, std::move(install_one));
    } else {
      // The tools are started on the pool and awaited without holding a thread.
      outcome = co_await install_patch_async(*options_.pool, patch_id, limit);
    }
    operation.unlock();
    outcomes.push_back(std::move(outcome));
  }

  std::vector<Job> parked;
  {
    auto state = co_await state_.lock();
    std::size_t completed = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (outcomes[i].outcome == "reboot_pending") {
        Job copy = batch[i];
        for (Job& queued : state->persisted.jobs) {
          if (queued.attempt_id == batch[i].attempt_id) {
            queued.awaiting_reboot = true;
            copy = queued;
          }
        }
        parked.push_back(std::move(copy));
      } else {
        remove_jobs(state->persisted, batch[i].attempt_id);
        ++completed;
      }
    }
    if (completed > 0) state->persisted.fruitless_reboots = 0;
    save(*state);
  }

  for (std::size_t i = 0; i < batch.size(); ++i)
    co_await report_patch_outcome(device_id, batch[i], outcomes[i], sender);

  if (parked.empty()) co_return CycleEnd::Next;
  co_await handle_parked(std::move(parked), device_id, sender);
  co_return CycleEnd::Stop;
}

Task<void> PatchQueue::handle_parked(std::vector<Job> parked, const std::string& device_id, AgentSender& sender) {
  const bool may_restart = std::any_of(parked.begin(), parked.end(), [](const Job& j) { return j.reboot_until_done; });
  if (!may_restart) {
    VIMO_INFO(kLogTarget, "patch queue paused: patches need a reboot before they can install",
              log::dbg("parked", parked.size()));
    co_return;
  }
  std::uint32_t attempts = 0;
  {
    auto state = co_await state_.lock();
    attempts = ++state->persisted.fruitless_reboots;
    save(*state);
  }
  if (attempts <= kPatchRestartLimit) {
    VIMO_INFO(kLogTarget, "reboot-until-done: restarting to finish parked patches", log::dbg("parked", parked.size()),
              log::dbg("attempts", attempts));
    auto& restart = options_.restart;
    auto restart_now = [&restart] { return restart(); };
    Status restarted = co_await spawn_blocking(*options_.pool, std::move(restart_now));
    std::string message = "Restarting to continue patch installation";
    if (!restarted.ok()) {
      message = restarted.error().chain_text();
      VIMO_WARN(kLogTarget, "reboot-until-done could not restart the endpoint", log::disp("message", message));
    }
    AgentMessage result = agent::PowerActionResult{.device_id = device_id,
                                                   .action = PowerAction::Reboot,
                                                   .success = restarted.ok(),
                                                   .message = std::move(message),
                                                   .envelope = Envelope::now()};
    co_await send_ignoring_failure(sender, std::move(result));
    co_return;
  }

  VIMO_WARN(kLogTarget,
            fmt::format("reboot-until-done giving up after {} restarts with no patch completing", kPatchRestartLimit),
            log::dbg("parked", parked.size()));
  {
    auto state = co_await state_.lock();
    for (const Job& job : parked) remove_jobs(state->persisted, job.attempt_id);
    state->persisted.fruitless_reboots = 0;
    save(*state);
  }
  const PatchOutcome gave_up = PatchOutcome::failed(
      fmt::format("Still blocked on a reboot after {} automatic restarts, none of which installed anything. Check the "
                  "endpoint's Windows servicing state (pending CBS transaction, failed rollback) before retrying.",
                  kPatchRestartLimit));
  for (const Job& job : parked) co_await report_patch_outcome(device_id, job, gave_up, sender);
}

Task<void> report_patch_outcome(const std::string& device_id, const Job& job, const PatchOutcome& outcome,
                                AgentSender& sender) {
  if (outcome.reboot_required) {
    std::string text =
        outcome.success ? "Install completed; a reboot is required to finish applying it." : outcome.message;
    AgentMessage m =
        progress(device_id, job, PatchInstallStep::RebootPending, StepStatus::Succeeded, 95, std::move(text));
    co_await send_ignoring_failure(sender, std::move(m));
  }
  AgentMessage result = agent::PatchInstallResult{.device_id = device_id,
                                                  .attempt_id = job.attempt_id,
                                                  .patch_id = job.patch_id,
                                                  .success = outcome.success,
                                                  .outcome = outcome.outcome,
                                                  .message = outcome.message,
                                                  .reboot_required = outcome.reboot_required,
                                                  .envelope = Envelope::now()};
  co_await send_ignoring_failure(sender, std::move(result));
}

}  // namespace vimo
