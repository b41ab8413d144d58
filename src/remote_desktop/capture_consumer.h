// The session's side of a capture thread, shared by the encoded chunk stream and WebRTC: a task
// that opens the capture on the blocking pool, announces the displays, starts the capture thread
// with the sending end of a hand-over queue, and drains the queue. However the drain ends, an
// abort of the task included, it then sets the stop flag, closes the queue and waits for the
// thread at most the join bound, so that no thread goes on using the capture and the runtime
// after its session has gone. What a transport does with the thread and each of its events is
// its `CaptureConsumer`.
//
//   MyConsumer consumer(...);
//   CaptureConsumerSettings settings{.texts = &kTexts, .opening = {...}, .device_id = id,
//                                    .sender = sender, .stop = stop, .left_behind = "..."};
//   Task<Status> consuming = run_capture_consumer(pool, consumer, std::move(settings));
//   Status done = co_await std::move(consuming);
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "shared/messages/agent_message.h"
#include "src/base/async_queue.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/logging/logging.h"
#include "src/net/agent_sender.h"
#include "src/platform/macos/capture.h"
#include "src/remote_desktop/capture_session.h"
#include "src/remote_desktop/session_commands.h"

namespace vimo {

// What a transport does on the session's side. Every hook runs on the session's task, in the
// order declared.
template <typename Event>
class CaptureConsumer {
 public:
  virtual ~CaptureConsumer() = default;
  // The capture is open on `display`; the displays are not announced yet.
  virtual void opened(const DisplayInfo& display) = 0;
  // After the announcement: starts the capture thread, which owns the capture and the sending end
  // of the event queue.
  virtual CaptureThread start(boost::asio::thread_pool& pool, platform::ScreenCapture capture,
                              QueueSender<Event> events) = 0;
  // The next event of the drain; none ends it.
  virtual Task<std::optional<Event>> next(QueueReceiver<Event>& events) = 0;
  // One event; false ends the drain. `events` is the queue it came from, for its depth.
  virtual Task<bool> take(Event event, const QueueReceiver<Event>& events) = 0;
  // The thread ended within the join bound, however the drain ended.
  virtual void thread_ended(const CaptureThreadEnd& /*end*/) {}
  // The session's result once the thread was waited for, unless the drain was aborted; none: the
  // thread did not end within the bound.
  virtual Status finish(std::optional<CaptureThreadEnd> end) = 0;
};

struct CaptureConsumerSettings {
  const CaptureTexts* texts = nullptr;
  CaptureOpening opening;
  std::string device_id;
  // Where the displays are announced.
  AgentSender sender;
  // Set once the drain has ended; the thread ends when it sees it.
  std::shared_ptr<std::atomic<bool>> stop;
  std::size_t queue_capacity = 2;
  // The longest the task waits at its end for the thread: one bounded wait of the thread's and
  // the tick after it, with room to spare.
  std::chrono::steady_clock::duration join_limit = 2 * kSessionSendLimit;
  // Warning when the thread is still running at the join bound (it is left behind).
  std::string_view left_behind;
};

// The whole session's side. Fails with the opening's error, or ends with `finish`; an abort of
// the drain is passed on once the thread has been waited for.
template <typename Event>
Task<Status> run_capture_consumer(boost::asio::thread_pool& pool, CaptureConsumer<Event>& consumer,
                                  CaptureConsumerSettings settings) {
  const CaptureTexts& texts = *settings.texts;
  const std::string& session_id = settings.opening.session_id;
  auto open = [&texts, &settings]() { return open_session_capture(texts, settings.opening); };
  Result<OpenedCapture> opening = co_await spawn_blocking(pool, open);
  if (!opening.ok()) co_return std::move(opening).error();
  OpenedCapture opened = std::move(opening).value();
  consumer.opened(opened.display);
  {
    AgentMessage announce =
        agent::RemoteDesktopDisplays{settings.device_id, session_id, std::move(opened.displays), Envelope::now()};
    auto sent = co_await settings.sender.send(std::move(announce));
    (void)sent;
  }

  auto [events_tx, events_rx] = make_queue<Event>(settings.queue_capacity);
  CaptureThread thread = consumer.start(pool, std::move(opened.capture), std::move(events_tx));
  std::exception_ptr aborted;
  try {
    for (;;) {
      Task<std::optional<Event>> next = consumer.next(events_rx);
      std::optional<Event> event = co_await std::move(next);
      if (!event) break;
      Task<bool> taking = consumer.take(std::move(*event), events_rx);
      if (!co_await std::move(taking)) break;
    }
  } catch (...) {
    aborted = std::current_exception();
  }

  settings.stop->store(true, std::memory_order_release);
  events_rx.reset();
  Task<std::optional<CaptureThreadEnd>> joining = thread.join_within(settings.join_limit);
  std::optional<CaptureThreadEnd> end = co_await std::move(joining);
  if (end) {
    consumer.thread_ended(*end);
  } else {
    VIMO_WARN(texts.log_target, settings.left_behind, log::dbg("session_id", session_id));
  }
  if (aborted) std::rethrow_exception(aborted);
  co_return consumer.finish(std::move(end));
}

}  // namespace vimo
