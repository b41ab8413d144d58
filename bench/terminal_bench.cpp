// The agent's terminal against the same shell on a plain pseudo-terminal, in one run: keystroke
// round trip (from the key to its first echoed byte), the throughput of `cat` of a large file, and
// the agent's memory while that output flows. The agent's side includes what a connected session
// does with every read: the "terminal_output" report built (Base64) and written as JSON text.
//
//   terminal_bench [--keys N] [--mib N]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "shared/messages/agent_message.h"
#include "src/admin/terminal.h"
#include "src/base/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// What the agent's side has received: output bytes in total, counted from each report's Base64.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t bytes = 0;

  void add(std::uint64_t n) {
    {
      std::lock_guard lock(mutex);
      bytes += n;
    }
    changed.notify_all();
  }
  std::uint64_t now() {
    std::lock_guard lock(mutex);
    return bytes;
  }
  bool wait_beyond(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return bytes > seen; });
  }
  bool wait_at_least(std::uint64_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return bytes >= n; });
  }
};

std::uint64_t decoded_size(const std::string& b64) {
  if (b64.empty()) return 0;
  std::uint64_t n = b64.size() / 4 * 3;
  if (b64.back() == '=') --n;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') --n;
  return n;
}

// The forwarder's share: every report written as JSON text, terminal output counted.
vimo::Task<void> drain(vimo::AgentReceiver rx, std::shared_ptr<Received> received) {
  std::string text;
  while (auto m = co_await rx.receive()) {
    text.clear();
    vimo::serialize_agent_message(*m, text);
    if (auto* out = std::get_if<vimo::agent::TerminalOutput>(&*m)) received->add(decoded_size(out->data_base64));
  }
}

// One way of typing into a shell and seeing what it prints.
struct Terminal {
  virtual ~Terminal() = default;
  virtual const char* name() const = 0;
  virtual void type(const std::string& text) = 0;
  // Total output bytes so far.
  virtual std::uint64_t seen() = 0;
  virtual bool wait_beyond(std::uint64_t seen, std::chrono::milliseconds limit) = 0;
  virtual bool wait_at_least(std::uint64_t n, std::chrono::seconds limit) = 0;
};

// The baseline: the shell on a pseudo-terminal of its own, read by a thread of this process.
class PlainPty final : public Terminal {
 public:
  const char* name() const override { return "plain pty"; }
  explicit PlainPty(const std::string& shell) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::execl(shell.c_str(), shell.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    reader_ = std::thread([this] {
      std::vector<char> buf(8192);
      while (true) {
        ssize_t n = ::read(master_, buf.data(), buf.size());
        if (n <= 0) break;
        received_.add(static_cast<std::uint64_t>(n));
      }
    });
  }
  ~PlainPty() override {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
    ::close(master_);
  }
  void type(const std::string& text) override { (void)!::write(master_, text.data(), text.size()); }
  std::uint64_t seen() override { return received_.now(); }
  bool wait_beyond(std::uint64_t s, std::chrono::milliseconds limit) override {
    return received_.wait_beyond(s, limit);
  }
  bool wait_at_least(std::uint64_t n, std::chrono::seconds limit) override { return received_.wait_at_least(n, limit); }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::thread reader_;
  Received received_;
};

using Started = vimo::Result<vimo::TerminalHandle>;

// The runtime hands a result back through a default-constructible slot.
vimo::Task<std::optional<Started>> start(vimo::TerminalContext context) {
  auto spawning = vimo::spawn_terminal_session(std::move(context), "bench", std::nullopt);
  co_return co_await std::move(spawning);
}

// The agent's terminal session, its reports drained as the forwarder would.
class AgentTerminal final : public Terminal {
 public:
  const char* name() const override { return "agent"; }
  explicit AgentTerminal(vimo::Runtime& rt) {
    auto [tx, rx] = vimo::make_agent_queue();
    boost::asio::co_spawn(rt.executor(), drain(std::move(rx), received_), boost::asio::detached);
    vimo::TerminalContext context{.executor = rt.executor(),
                                  .blocking = rt.blocking_pool(),
                                  .device_id = "bench",
                                  .sender = std::move(tx),
                                  .adhoc_mode = nullptr};
    auto started = rt.block_on(start(std::move(context)));
    if (!started->ok()) {
      std::fprintf(stderr, "terminal: %s\n", started->error().chain_text().c_str());
      std::exit(1);
    }
    terminal_ = std::move(*started).value();
  }
  ~AgentTerminal() override {
    terminal_.commands.reset();
    terminal_.hold.reset();
  }
  void type(const std::string& text) override {
    while (!terminal_.commands.offer(vimo::TerminalCommand{vimo::TerminalCommand::Input{text}}).queued()) {
      std::this_thread::sleep_for(100us);
    }
  }
  std::uint64_t seen() override { return received_->now(); }
  bool wait_beyond(std::uint64_t s, std::chrono::milliseconds limit) override {
    return received_->wait_beyond(s, limit);
  }
  bool wait_at_least(std::uint64_t n, std::chrono::seconds limit) override {
    return received_->wait_at_least(n, limit);
  }

 private:
  // Shared with the draining task, which outlives this object.
  std::shared_ptr<Received> received_ = std::make_shared<Received>();
  vimo::TerminalHandle terminal_;
};

// Waits until the shell has been quiet for a while (its prompt is out).
void settle(Terminal& t) {
  std::uint64_t seen = t.seen();
  while (t.wait_beyond(seen, 300ms)) seen = t.seen();
}

std::vector<double> keystrokes(Terminal& t, int keys) {
  std::vector<double> micros;
  settle(t);
  for (int i = 0; i < keys; ++i) {
    if (i % 64 == 63) {  // a fresh line now and then (not timed)
      t.type("\x15");
      settle(t);
    }
    const std::uint64_t before = t.seen();
    const auto start = Clock::now();
    t.type("x");
    if (!t.wait_beyond(before, 5s)) {
      // Whether the echo is late or lost says where to look.
      const bool late = t.wait_beyond(before, 60s);
      const double waited = std::chrono::duration<double>(Clock::now() - start).count();
      std::fprintf(stderr, "%s: no echo of key %d of %d within 5 s (%s after %.1f s)\n", t.name(), i + 1, keys,
                   late ? "it came" : "none", waited);
      std::exit(1);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  t.type("\x15");
  settle(t);
  return micros;
}

struct Throughput {
  double mib_per_s = 0;
  long rss_at_32_kib = 0;
  long rss_at_end_kib = 0;
};

Throughput cat(Terminal& t, const fs::path& file, std::uint64_t file_bytes, std::uint64_t lines) {
  settle(t);
  const std::uint64_t before = t.seen();
  // Every line feed becomes CR LF on the terminal.
  const std::uint64_t expected = before + file_bytes + lines;
  Throughput out;
  const auto start = Clock::now();
  t.type("cat " + file.string() + "\n");
  if (!t.wait_at_least(before + 32ull * 1024 * 1024, 120s)) {
    std::fprintf(stderr, "%s: not 32 MiB of output within 120 s\n", t.name());
    std::exit(1);
  }
  out.rss_at_32_kib = static_cast<long>(rss_kib());
  if (!t.wait_at_least(expected, 600s)) {
    std::fprintf(stderr, "%s: output incomplete\n", t.name());
    std::exit(1);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  out.rss_at_end_kib = static_cast<long>(rss_kib());
  out.mib_per_s = static_cast<double>(file_bytes) / (1024.0 * 1024.0) / secs;
  settle(t);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int keys = 2000;
  std::uint64_t mib = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--keys") == 0) keys = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string shell = "/bin/bash";
  ::setenv("SHELL", shell.c_str(), 1);
  const fs::path work = fs::temp_directory_path() / fmt::format("vimo-terminal-bench-{}", ::getpid());
  fs::create_directories(work);
  ::setenv("HOME", work.c_str(), 1);
  ::setenv("VIMO_TERMINAL_CWD", work.c_str(), 1);
  ::setenv("PS1", "$ ", 1);

  // Printable lines of 1023 characters and a line feed.
  const fs::path file = work / "output.txt";
  const std::uint64_t lines = mib * 1024;
  {
    std::string line(1023, 'a');
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('!' + i % 90);
    line += '\n';
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t i = 0; i < lines; ++i) out << line;
  }
  const std::uint64_t file_bytes = lines * 1024;

  auto rt = std::move(*vimo::Runtime::create({2, 2}));
  std::vector<double> plain_keys, agent_keys;
  Throughput plain_cat, agent_cat;
  {
    PlainPty plain(shell);
    plain_keys = keystrokes(plain, keys);
    plain_cat = cat(plain, file, file_bytes, lines);
  }
  {
    AgentTerminal agent(*rt);
    agent_keys = keystrokes(agent, keys);
    agent_cat = cat(agent, file, file_bytes, lines);
  }

  std::printf("keystroke round trip (%d keys), microseconds:\n", keys);
  std::printf("  plain pty   p50 %8.1f  p99 %8.1f\n", percentile(plain_keys, 0.5), percentile(plain_keys, 0.99));
  std::printf("  agent       p50 %8.1f  p99 %8.1f   (p50 ratio %.2f)\n", percentile(agent_keys, 0.5),
              percentile(agent_keys, 0.99), percentile(agent_keys, 0.5) / percentile(plain_keys, 0.5));
  std::printf("cat of %llu MiB:\n", static_cast<unsigned long long>(mib));
  std::printf("  plain pty   %8.1f MiB/s\n", plain_cat.mib_per_s);
  std::printf("  agent       %8.1f MiB/s   (ratio %.2f)\n", agent_cat.mib_per_s,
              agent_cat.mib_per_s / plain_cat.mib_per_s);
  std::printf("agent RSS: %ld KiB at 32 MiB of output, %ld KiB at %llu MiB (growth %ld KiB)\n", agent_cat.rss_at_32_kib,
              agent_cat.rss_at_end_kib, static_cast<unsigned long long>(mib),
              agent_cat.rss_at_end_kib - agent_cat.rss_at_32_kib);
  rt->shutdown();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
