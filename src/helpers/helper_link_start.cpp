#include "src/helpers/helper_link_start.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "src/base/async_queue.h"
#include "src/base/async_sync.h"
#include "src/base/notify.h"
#include "src/base/select.h"
#include "src/base/unicode_space.h"
#include "src/helpers/helper_link.h"

namespace vimo::helpers {

namespace {

// The token is 64 characters; a first line longer than this is no token.
constexpr std::size_t kMaxAuthLineBytes = 256;
// Connections checked for the token at once; each one past this ends the oldest check.
constexpr std::size_t kMaxPendingConnections = 32;
constexpr int kListenBacklog = 16;
// How often the wait for the token looks whether the helper is still there.
constexpr std::chrono::milliseconds kHelperExitPoll{100};

using tcp = boost::asio::ip::tcp;

std::string short_duration(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// The next connection; none when the wait was cancelled.
Task<Result<std::optional<tcp::socket>>> accept_one(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  tcp::socket socket = co_await acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == boost::asio::error::operation_aborted) co_return std::nullopt;
  if (ec) co_return AgentError::from_io(ec);
  co_return std::optional<tcp::socket>(std::move(socket));
}

using Halves = std::pair<LineSource, WriteHalf>;
// A checked connection, as a queue carries it.
using Checked = Result<std::unique_ptr<Halves>>;

// Reads a connection's first line within `limit`: its halves when that line is the token.
Task<Checked> check_candidate(tcp::socket socket, const SecretString& token, std::chrono::steady_clock::duration limit,
                              Notify& evicted) {
  auto halves = split_connection(std::move(socket));
  if (!halves.ok()) co_return std::move(halves).error().context("accepting helper connection");
  Task<LineRead> auth = halves->first.next_line(kMaxAuthLineBytes);
  Task<bool> auth_limit = evicted.wait_until(std::chrono::steady_clock::now() + limit);
  auto authed = co_await select_either(auth, auth_limit);
  if (authed.index == 1 || !authed.first) co_return error_from_message("helper did not authenticate in time");
  LineRead& line = *authed.first;
  if (std::holds_alternative<EndOfStream>(line)) co_return error_from_message("helper closed before authenticating");
  if (std::holds_alternative<LineTooLong>(line)) co_return error_from_message("helper sent an invalid auth token");
  if (auto* failure = std::get_if<AgentError>(&line)) {
    co_return std::move(*failure).context("reading helper auth line");
  }
  std::string& text = std::get<std::string>(line);
  const SecretString sent(trim_unicode_space(text));
  secure_zero(text.data(), text.size());
  // Compared in constant time.
  if (!(sent == token)) co_return error_from_message("helper sent an invalid auth token");
  co_return std::make_unique<Halves>(std::move(*halves));
}

// What became of the check of one connection (numbered in the order of acceptance).
struct CheckOutcome {
  std::uint64_t number = 0;
  Checked checked;
};

// One connection's check, its outcome handed to the accepting task; a connection nobody takes
// any more is closed. Notifying `evicted` ends the check as if its time had passed.
Task<void> run_candidate(tcp::socket socket, SecretString token, std::chrono::steady_clock::duration limit,
                         std::uint64_t number, std::shared_ptr<Notify> evicted, QueueSender<CheckOutcome> outcomes) {
  Checked checked = co_await check_candidate(std::move(socket), token, limit, *evicted);
  // Made before the send's await, not inside it.
  CheckOutcome outcome{number, std::move(checked)};
  (void)co_await outcomes.send(std::move(outcome));
}

// Whether the helper's launcher has ended (it is left in place for its owner to reap).
bool helper_has_exited(const HelperProcessHandle& process) {
  if (process.process_group <= 0 || !process.owns_process()) return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(process.process_group), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid != 0;
}

// The helper's connection. Any local user can connect to the listener, so every connection is
// checked on its own, side by side, until one sends the token: one that sends anything else, or
// nothing in time, is closed and the listener keeps accepting (past a bound of checks at once,
// each new connection ends the oldest check). The wait ends `connect` after the
// start when nothing connects, `authenticate` after the first connection otherwise, and early
// once the helper has gone and no connection is left to check.
Task<Result<Halves>> accept_helper(tcp::acceptor& acceptor, const SecretString& token,
                                   const HelperLinkSettings& settings, const HelperProcessHandle& process) {
  using Clock = std::chrono::steady_clock;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [outcomes, outcomes_rx] = make_queue<CheckOutcome>(kMaxPendingConnections);
  auto deadline = Clock::now() + settings.connect;
  bool accepted_any = false;
  std::uint64_t accepted = 0;
  // The checks whose outcome has not come yet, and of those the ones not yet evicted.
  std::size_t pending = 0;
  std::map<std::uint64_t, std::shared_ptr<Notify>> checking;
  // However the wait ends, the checks still running end with it and close their connections.
  struct EndChecks {
    std::map<std::uint64_t, std::shared_ptr<Notify>>& checking;
    ~EndChecks() {
      for (auto& [number, stop] : checking) stop->notify_one();
    }
  } end_checks{checking};
  std::optional<AgentError> refusal;
  auto take = [&](ReceiveOrTimeout<CheckOutcome>& got) -> std::unique_ptr<Halves> {
    auto* outcome = std::get_if<CheckOutcome>(&got);
    if (outcome == nullptr) return nullptr;
    --pending;
    checking.erase(outcome->number);
    if (outcome->checked.ok()) return std::move(outcome->checked).value();
    refusal = std::move(outcome->checked).error();
    return nullptr;
  };
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (pending == 0 && refusal && helper_has_exited(process)) co_return std::move(*refusal);
    const auto wake = std::min(deadline, now + kHelperExitPoll);
    Task<Result<std::optional<tcp::socket>>> accept = accept_one(acceptor);
    Task<ReceiveOrTimeout<CheckOutcome>> outcome = receive_until(outcomes_rx, wake);
    auto got = co_await select_either(accept, outcome);
    if (got.second) {
      if (auto link = take(*got.second)) co_return std::move(*link);
    }
    if (got.first) {
      if (!got.first->ok()) co_return std::move(*got.first).error().context("accepting helper connection");
      if (!got.first->value()) continue;
      if (!accepted_any) {
        accepted_any = true;
        deadline = Clock::now() + settings.authenticate;
      }
      // Connections that hold their first line back cannot keep the helper's out: past the
      // bound, the oldest check ends.
      if (checking.size() >= kMaxPendingConnections) {
        checking.begin()->second->notify_one();
        checking.erase(checking.begin());
      }
      const std::uint64_t number = accepted++;
      auto evicted = std::make_shared<Notify>();
      checking.emplace(number, evicted);
      ++pending;
      SecretString token_copy = token;
      Task<void> check = run_candidate(std::move(*std::move(*got.first).value()), std::move(token_copy),
                                       settings.authenticate, number, std::move(evicted), outcomes);
      boost::asio::co_spawn(ex, std::move(check), boost::asio::detached);
    }
  }
  if (!accepted_any) {
    co_return error_from_message(
        fmt::format("helper did not connect back within {}", short_duration(settings.connect)));
  }
  if (pending == 0 && refusal) co_return std::move(*refusal);
  co_return error_from_message("helper did not authenticate in time");
}

// Starts the link's tasks on the connection once the first line is written.
void start_link_tasks(const boost::asio::any_io_executor& ex, const HelperLinkSettings& settings,
                      const HelperLaunch& launch, LineSource lines, WriteHalf out,
                      QueueReceiver<ServerMessage> commands, std::shared_ptr<std::atomic<bool>> displaced) {
  LineReaderInputs reader;
  reader.transport = launch.transport;
  reader.device_id = launch.device_id;
  reader.session_id = launch.session_id;
  reader.sender = launch.sender;
  reader.adhoc_mode = launch.adhoc_mode;
  reader.displaced = std::move(displaced);
  if (launch.report_budgets) {
    reader.budgets = launch.report_budgets;
    reader.budget = launch.report_budgets->attach(launch.session_id);
  }
  if (launch.transport != HelperTransport::WebRtc) {
    SessionLoopInputs loop;
    loop.device_id = launch.device_id;
    loop.session_id = launch.session_id;
    loop.tracker = new_session_state_tracker(2, 10);
    loop.sender = launch.sender;
    loop.period = settings.diagnostics_period;
    loop.budget = reader.budget;
    auto [stop_tx, stop_rx] = make_watch<bool>(false);
    loop.stop = std::move(stop_rx);
    reader.session_state = loop.tracker.shared;
    reader.stop_loop.emplace(std::move(stop_tx));
    Task<void> loop_task = helper_session_loop(std::move(loop));
    boost::asio::co_spawn(ex, std::move(loop_task), boost::asio::detached);
  }
  Task<void> writer_task = helper_line_writer(std::move(commands), std::move(out));
  boost::asio::co_spawn(ex, std::move(writer_task), boost::asio::detached);
  Task<void> reader_task = helper_line_reader(std::move(lines), std::move(reader));
  boost::asio::co_spawn(ex, std::move(reader_task), boost::asio::detached);
}

// Everything from the listener to the running link. The helper, once launched, is in `process`
// until the link runs.
Task<Result<StartedLink>> start_link(const HelperLinkSettings& settings,
                                     const std::shared_ptr<const HelperLaunchOptions>& options,
                                     const HelperLaunch& launch, std::unique_ptr<HelperProcessHandle>& process) {
  if (launch.blocking == nullptr) co_return error_from_message("no blocking pool for the helper's launch");
  auto ex = co_await boost::asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) co_return AgentError::from_io(ec).context("binding helper loopback listener");
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) co_return AgentError::from_io(ec);

  auto token = helper_auth_token();
  if (!token.ok()) co_return std::move(token).error().context("making helper auth token");

  std::string device_id = launch.device_id;
  SecretString token_copy = *token;
  std::shared_ptr<const HelperLaunchOptions> launch_options = options;
  auto spawned = co_await join_helper_spawn(*launch.blocking, std::move(device_id), std::move(token_copy), local.port(),
                                            std::move(launch_options));
  if (!spawned.ok()) co_return std::move(spawned).error().context("spawning remote-desktop helper process");
  process = std::move(spawned).value();
  process->reap_on(ex);

  auto halves = co_await accept_helper(acceptor, *token, settings, *process);
  if (!halves.ok()) co_return std::move(halves).error();
  LineSource lines = std::move(halves->first);
  WriteHalf out = std::move(halves->second);

  std::string request;
  serialize_server_message(launch.first, request);
  request += '\n';
  Status written = co_await out.write_all(request);
  if (!written.ok()) co_return std::move(written).error().context("sending request to helper");

  auto [commands, commands_rx] = make_queue<ServerMessage>(kHelperLinkCapacity);
  auto displaced = std::make_shared<std::atomic<bool>>(false);
  start_link_tasks(ex, settings, launch, std::move(lines), std::move(out), std::move(commands_rx), displaced);
  co_return StartedLink{std::move(commands), std::move(process), std::move(displaced)};
}

class LoopbackHelperLauncher final : public HelperLauncher {
 public:
  explicit LoopbackHelperLauncher(HelperLinkSettings settings)
      : settings_(std::move(settings)), options_(std::make_shared<const HelperLaunchOptions>(settings_.launch)) {}

  Task<Result<StartedLink>> launch(HelperLaunch launch) override {
    std::unique_ptr<HelperProcessHandle> process;
    auto started = co_await start_link(settings_, options_, launch, process);
    if (!started.ok() && process) {
      // A failed start is reported once its helper has gone with its process group.
      auto kill = [&process] { process->kill_and_wait(); };
      co_await spawn_blocking(*launch.blocking, kill);
    }
    co_return started;
  }

 private:
  const HelperLinkSettings settings_;
  const std::shared_ptr<const HelperLaunchOptions> options_;
};

}  // namespace

std::shared_ptr<HelperLauncher> loopback_helper_launcher(HelperLinkSettings settings) {
  return std::make_shared<LoopbackHelperLauncher>(std::move(settings));
}

}  // namespace vimo::helpers
