#include "src/helpers/helper_link_start.h"

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "src/base/async_sync.h"
#include "src/base/select.h"
#include "src/base/unicode_space.h"
#include "src/helpers/helper_link.h"

namespace vimo::helpers {

namespace {

// The token is 64 characters; a first line longer than this is no token.
constexpr std::size_t kMaxAuthLineBytes = 256;

using tcp = boost::asio::ip::tcp;

std::string short_duration(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

Task<Result<tcp::socket>> accept_one(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  tcp::socket socket = co_await acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return AgentError::from_io(ec);
  co_return std::move(socket);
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
  if (launch.transport != HelperTransport::WebRtc) {
    SessionLoopInputs loop;
    loop.device_id = launch.device_id;
    loop.session_id = launch.session_id;
    loop.tracker = new_session_state_tracker(2, 10);
    loop.sender = launch.sender;
    loop.period = settings.diagnostics_period;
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
  if (!ec) acceptor.listen(1, ec);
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

  Task<Result<tcp::socket>> accept = accept_one(acceptor);
  Task<void> connect_limit = sleep_for(settings.connect);
  auto accepted = co_await select_either(accept, connect_limit);
  if (accepted.index == 1 || !accepted.first) {
    co_return error_from_message(
        fmt::format("helper did not connect back within {}", short_duration(settings.connect)));
  }
  if (!accepted.first->ok()) co_return std::move(*accepted.first).error().context("accepting helper connection");
  auto halves = split_connection(std::move(*accepted.first).value());
  if (!halves.ok()) co_return std::move(halves).error().context("accepting helper connection");
  LineSource lines = std::move(halves->first);
  WriteHalf out = std::move(halves->second);

  Task<LineRead> auth = lines.next_line(kMaxAuthLineBytes);
  Task<void> auth_limit = sleep_for(settings.authenticate);
  auto authed = co_await select_either(auth, auth_limit);
  if (authed.index == 1 || !authed.first) co_return error_from_message("helper did not authenticate in time");
  LineRead& line = *authed.first;
  if (std::holds_alternative<EndOfStream>(line)) co_return error_from_message("helper closed before authenticating");
  if (std::holds_alternative<LineTooLong>(line)) co_return error_from_message("helper sent an invalid auth token");
  if (auto* failure = std::get_if<AgentError>(&line)) {
    co_return std::move(*failure).context("reading helper auth line");
  }
  {
    std::string& text = std::get<std::string>(line);
    const SecretString sent(trim_unicode_space(text));
    secure_zero(text.data(), text.size());
    // Compared in constant time.
    if (!(sent == *token)) co_return error_from_message("helper sent an invalid auth token");
  }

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
