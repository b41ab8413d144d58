// A stand-in for one start of the service, for the reboot-until-done test: resumes the patch queue
// of the file named by its argument with an installer that always needs a reboot, waits for the
// worker to end, and prints every message it sent as one JSON line on standard output. The restart
// is the real one (`shutdown -r now`, the simulated Mac's fake).
#include <chrono>
#include <cstdio>
#include <thread>

#include "src/admin/patch_queue.h"

#include "tests/support/block.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATCH_QUEUE_FILE\n", argv[0]);
    return 2;
  }
  auto rt = vimo::Runtime::create({2, 2});
  if (!rt.ok()) return 1;
  vimo::PatchQueueOptions options;
  options.file = argv[1];
  options.timings = {.poll = 10ms, .settle = 50ms, .longest_wait = 500ms};
  options.install = [](const std::string&, std::chrono::seconds) {
    return vimo::PatchOutcome{.message = "a restart is needed first", .outcome = "reboot_pending"};
  };
  auto queue = vimo::PatchQueue::create(options);
  auto [sender, receiver] = vimo::make_agent_queue(256);
  vimo::testing::block(**rt, queue->resume("dev", sender));
  sender.reset();
  while (vimo::testing::block(**rt, queue->worker_running())) std::this_thread::sleep_for(5ms);
  while (auto message = receiver.try_receive()) std::printf("%s\n", vimo::agent_message_to_string(*message).c_str());
  (*rt)->shutdown();
  return 0;
}
