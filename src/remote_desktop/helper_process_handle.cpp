#include "src/remote_desktop/helper_process_handle.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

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

}  // namespace

HelperProcessHandle::~HelperProcessHandle() {
  const int leader = signal_group();
  if (leader > 0) reap_off_thread(leader);
}

void HelperProcessHandle::kill_and_wait() {
  const int leader = signal_group();
  if (leader > 0) reap(leader);
}

void HelperProcessHandle::reap_on(boost::asio::thread_pool& pool) {
  std::lock_guard lock(mutex_);
  reaper_ = &pool;
}

int HelperProcessHandle::signal_group() {
  std::lock_guard lock(mutex_);
  const int leader = std::exchange(leader_, 0);
  if (leader > 0) (void)::kill(-leader, SIGKILL);
  return leader;
}

void HelperProcessHandle::kill() {
  boost::asio::thread_pool* pool = nullptr;
  {
    std::lock_guard lock(mutex_);
    pool = reaper_;
  }
  const int leader = signal_group();
  if (leader <= 0) return;
  if (pool == nullptr) {
    reap_off_thread(leader);
    return;
  }
  boost::asio::post(*pool, [leader] { reap(leader); });
}

bool HelperProcessHandle::owns_process() const {
  std::lock_guard lock(mutex_);
  return leader_ > 0;
}

}  // namespace vimo
