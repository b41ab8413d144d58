#include "src/remote_desktop/helper_process_handle.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "src/platform/child_exit.h"

namespace vimo {

namespace {

void reap(int leader) {
  int status = 0;
  while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reaps a leader that has just been sent SIGKILL without waiting on the calling thread: here when
// it has already gone, otherwise on a thread of its own, whose wait ends as soon as the system
// has taken the process down.
void reap_off_thread(int leader) {
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(leader, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != 0) return;  // reaped now, or not ours to reap
  try {
    std::thread([leader] { reap(leader); }).detach();
  } catch (const std::system_error&) {
    reap(leader);  // no thread to be had: the killed leader is waited for here
  }
}

// Reaps a leader that has just been sent SIGKILL once it has ended, which `ex`'s reactor watches
// for: no thread waits meanwhile. A leader that cannot be watched is reaped off the thread.
void reap_when_ended(const boost::asio::any_io_executor& ex, int leader) {
  auto watch = platform::watch_child_exit(leader);
  if (!watch.ok()) {
    reap_off_thread(leader);
    return;
  }
  auto ended = std::make_shared<boost::asio::posix::stream_descriptor>(ex, watch->release());
  ended->async_wait(boost::asio::posix::descriptor_base::wait_read,
                    [ended, leader](const boost::system::error_code&) { reap_off_thread(leader); });
}

}  // namespace

HelperProcessHandle::~HelperProcessHandle() {
  const int leader = signal_group();
  if (leader > 0) reap_off_thread(leader);
}

void HelperProcessHandle::kill_and_wait() {
  const int leader = signal_group();
  if (leader > 0) reap(leader);
}

void HelperProcessHandle::reap_on(boost::asio::any_io_executor ex) {
  std::lock_guard lock(mutex_);
  reaper_ = std::move(ex);
}

int HelperProcessHandle::signal_group() {
  std::lock_guard lock(mutex_);
  const int leader = std::exchange(leader_, 0);
  if (leader > 0) (void)::kill(-leader, SIGKILL);
  return leader;
}

void HelperProcessHandle::kill() {
  std::optional<boost::asio::any_io_executor> reaper;
  {
    std::lock_guard lock(mutex_);
    reaper = reaper_;
  }
  const int leader = signal_group();
  if (leader <= 0) return;
  if (!reaper) {
    reap_off_thread(leader);
    return;
  }
  reap_when_ended(*reaper, leader);
}

bool HelperProcessHandle::owns_process() const {
  std::lock_guard lock(mutex_);
  return leader_ > 0;
}

}  // namespace vimo
