// File transfer throughput and memory of `vimo-agent run` on the simulated Mac, against the test
// management server over loopback TLS, beside curl fetching the same bytes from the same server.
// Run by bench/file_transfer.sh inside the sandbox; prints one line per measurement. Every
// transfer is checked after its clock stops: the SHA-256 of the file an upload wrote, and of the
// data of the download chunks the server received (in their order), against the bytes sent.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "shared/messages/agent_message.h"
#include "src/base/base64.h"
#include "src/base/runtime.h"
#include "src/base/sha256.h"
#include "src/config/config_file.h"
#include "src/net/server_connection.h"
#include "src/net/tls_trust.h"

#include "tests/support/build_paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_management_server.h"
#include "tests/support/test_tls.h"

namespace {

using namespace vimo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1'048'576;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// What the server has seen, counted as frames arrive.
struct Tally {
  std::mutex mu;
  std::map<std::string, std::size_t> reports;
  std::uint64_t download_bytes = 0;
  // The Base64 data of every download chunk, one after the other in the order of arrival, and
  // where each chunk's ends, until they are checked.
  std::string download_text;
  std::vector<std::size_t> download_chunk_ends;
  std::size_t count(const std::string& type) {
    std::lock_guard lock(mu);
    return reports[type];
  }
};

// Hands the server a text for the connection once fewer than a few dozen wait to be written: the
// server's queue holds at most that many chunks.
void send_bounded(testing::TestManagementServer& server, std::size_t connection, std::string text) {
  while (server.unsent_texts(connection) > 32) std::this_thread::sleep_for(100us);
  server.send_text(connection, std::move(text));
}

// User plus system CPU seconds in a /proc stat file.
double stat_cpu(const fs::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The most CPU seconds one thread used between two readings of `Agent::thread_cpu`: the thread
// that bounds a transfer's rate when it is busy all the time.
double busiest_thread(const std::map<std::string, double>& before, const std::map<std::string, double>& after) {
  double most = 0;
  for (const auto& [tid, cpu] : after) {
    const auto was = before.find(tid);
    most = std::max(most, cpu - (was == before.end() ? 0.0 : was->second));
  }
  return most;
}

class Agent {
 public:
  Agent(testing::TestManagementServer& server, Tally& tally, const fs::path& ca, const std::string& binary)
      : server_(server), tally_(tally) {
    AgentConfig config;
    config.server_url = server.base_url();
    config.device_id = "bench";
    config.device_token = SecretString("bench-token");
    config.agent_version = "0.1.0";
    (void)save_agent_config(config, fs::path(kDefaultConfigPath));
    connection_ = server.connection_count();
    const std::size_t scans = tally.count("patch_scan");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("VIMO_EXTRA_CA_CERT", ca.c_str(), 1);
      ::setenv("VIMO_LOG", "warn", 1);
      ::execl(binary.c_str(), binary.c_str(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    server.wait_until([&] { return tally.count("patch_scan") > scans; }, 60s);
    // The collectors the agent starts after connecting (the simulated Mac's tools, run as child
    // processes) would share the bench's two cores with the transfers: wait until none has run
    // for a second.
    auto quiet_since = Clock::now();
    for (const auto end = Clock::now() + 120s; Clock::now() < end && Clock::now() - quiet_since < 1s;) {
      if (has_children()) quiet_since = Clock::now();
      std::this_thread::sleep_for(20ms);
    }
  }
  bool has_children() const {
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid_))) {
      std::ifstream in(task.path() / "children");
      std::string first;
      if (in >> first) return true;
    }
    return false;
  }
  ~Agent() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::size_t connection() const { return connection_; }
  // User plus system CPU seconds the agent has used.
  double cpu_seconds() const { return stat_cpu(fmt::format("/proc/{}/stat", pid_)); }
  // The same for each of its threads, by thread id.
  std::map<std::string, double> thread_cpu() const {
    std::map<std::string, double> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid_), ec))
      out[task.path().filename().string()] = stat_cpu(task.path() / "stat");
    return out;
  }
  long hwm_kib() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
  }
  void send(std::string text) { send_bounded(server_, connection_, std::move(text)); }

 private:
  testing::TestManagementServer& server_;
  Tally& tally_;
  std::size_t connection_ = 0;
  pid_t pid_ = -1;
};

int transfers = 0;

// The server's texts of an upload of `size` bytes of `data` (from its start) in 48 KiB chunks,
// added to `texts`: start, chunks, end.
void add_upload_texts(std::vector<std::string>& texts, std::string_view data, std::size_t size, const fs::path& dest) {
  const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", ++transfers);
  texts.push_back(fmt::format(
      R"({{"type":"file_transfer_start","session_id":"b","transfer_id":"{}","name":"up.bin","total_bytes":{},"remote_dest_dir":"{}"}})",
      id, size, dest.string()));
  std::uint32_t seq = 0;
  for (std::size_t at = 0; at < size; at += 49'152, ++seq) {
    const std::string_view piece = std::string_view(data).substr(at, std::min<std::size_t>(49'152, size - at));
    texts.push_back(fmt::format(
        R"({{"type":"file_transfer_chunk","session_id":"b","transfer_id":"{}","seq":{},"data_base64":"{}"}})", id, seq,
        base64_encode(piece)));
  }
  texts.push_back(fmt::format(
      R"({{"type":"file_transfer_end","session_id":"b","transfer_id":"{}","success":true,"message":""}})", id));
}

// Uploads `size` bytes of `data` (from its start) in 48 KiB chunks; seconds until the result. The
// server's texts are made before the clock starts, so that the time is the transfer's.
double upload(Agent& agent, Tally& tally, testing::TestManagementServer& server, const std::string& data,
              std::size_t size, const fs::path& dest) {
  std::vector<std::string> texts;
  add_upload_texts(texts, data, size, dest);
  const std::size_t before = tally.count("file_transfer_result");
  const auto t0 = Clock::now();
  for (auto& text : texts) agent.send(std::move(text));
  server.wait_until([&] { return tally.count("file_transfer_result") > before; }, 600s);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Whether what arrived is what was sent: the SHA-256 of the bytes against that of `sent`.
const char* digest_check(std::string_view arrived, std::string_view sent) {
  return sha256_hex(arrived) == sha256_hex(sent) ? "same" : "DIFFERENT";
}

// The digest check of the file an upload wrote.
const char* upload_check(const fs::path& file, std::string_view sent) {
  std::ifstream in(file, std::ios::binary);
  const std::string arrived((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return digest_check(arrived, sent);
}

// The digest check of the chunks the server has seen since the last check, decoded in the order
// they came, against `sent`; the kept data is dropped.
const char* download_check(Tally& tally, std::string_view sent) {
  std::string arrived;
  arrived.reserve(sent.size());
  std::lock_guard lock(tally.mu);  // every chunk is in: the transfer's results have come
  std::size_t begin = 0;
  bool decoded = true;
  for (const std::size_t end : tally.download_chunk_ends) {
    decoded =
        decoded && base64_decode_append(std::string_view(tally.download_text).substr(begin, end - begin), arrived).ok();
    begin = end;
  }
  // Emptied with their room kept, so that the next transfer's chunks are copied into memory that
  // is already there.
  tally.download_text.clear();
  tally.download_chunk_ends.clear();
  return decoded ? digest_check(arrived, sent) : "UNDECODABLE";
}

// Downloads the files one after another; seconds until the last whole-file result.
double download(Agent& agent, Tally& tally, testing::TestManagementServer& server, const std::vector<fs::path>& files) {
  const auto t0 = Clock::now();
  for (const auto& f : files) {
    const std::size_t before = tally.count("file_download_result");
    agent.send(fmt::format(R"({{"type":"file_download_request","session_id":"b","remote_path":"{}"}})", f.string()));
    server.wait_until([&] { return tally.count("file_download_result") > before; }, 600s);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A download chunk's Base64 data, found without reading the whole report: the server's side of
// the transfer stays a small share of the two cores the bench runs on (the data is kept as it
// is and decoded after the clock stops).
std::string_view chunk_data(std::string_view report) {
  constexpr std::string_view key = R"("data_base64":")";
  const auto at = report.find(key);
  if (at == std::string_view::npos) return {};
  const auto begin = at + key.size();
  const auto end = report.find('"', begin);
  if (end == std::string_view::npos) return {};
  return report.substr(begin, end - begin);
}

// The decoded size of a download chunk's data.
std::uint64_t chunk_bytes(std::string_view report) {
  const auto data = chunk_data(report);
  const auto padding = data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0;
  return data.size() / 4 * 3 - padding;
}

// The wire form's own cost, without an agent: this build's server connection (the agent's TLS and
// WebSocket layers, its strand and its writes) opened from the bench process to the same server,
// carrying the same texts with every text made before the clock starts. Uploads: the server sends
// the upload's texts and the client reads every frame and drops it; downloads: the client writes
// the reports an agent writes for the eight downloads (start, chunks, end, result), made with the
// agent's own message writer. No file is read or written, nothing is encoded, parsed or decoded
// on the client's side while the clock runs; the server does what it does for an agent.
class TransportFloor {
 public:
  TransportFloor(testing::TestManagementServer& server, Tally& tally, const fs::path& ca)
      : server_(server), tally_(tally) {
    ::setenv(tls::kExtraCaEnvVar, ca.c_str(), 1);
    runtime_ = std::move(Runtime::create()).value();
    connection_ = server.connection_count();
    auto opened = runtime_->block_on(open(server.base_url()));
    if (!opened->ok()) {
      std::fprintf(stderr, "transport floor: %s\n", opened->error().chain_text().c_str());
      std::exit(1);
    }
    conn_ = std::move(*opened).value();
    server.wait_until([&] { return server.connection_count() > connection_; }, 30s);
  }
  // The client's CPU seconds in the last transfer.
  double client_cpu() const { return cpu_; }

  ~TransportFloor() {
    conn_->close_transport();
    conn_.reset();
    runtime_->shutdown();
  }

  // Seconds from the first upload text to the client's sight of the last end text: the texts of the
  // agent's two uploads of 128 MiB.
  double upload(const std::string& data, const fs::path& dest) {
    std::vector<std::string> texts;
    for (int part = 0; part < 2; ++part)
      add_upload_texts(texts, std::string_view(data).substr(part * 128 * kMiB), 128 * kMiB, dest);
    auto reader = boost::asio::co_spawn(conn_->strand(), timed(read_ends(conn_, 2), &cpu_), boost::asio::use_future);
    const auto t0 = Clock::now();
    for (auto& text : texts) send_bounded(server_, connection_, std::move(text));
    const bool ok = reader.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) std::fprintf(stderr, "transport floor: the upload's read failed\n");
    return seconds;
  }

  // Seconds from the first download report to the server's sight of the eighth result.
  double download(const std::string& data) {
    std::vector<std::string> texts;
    const auto text = [&](const AgentMessage& m) {
      std::string t;
      serialize_agent_message(m, t);
      texts.push_back(std::move(t));
    };
    for (int part = 0; part < 8; ++part) {
      const std::string path = fmt::format("/tmp/part{}", part);
      text(agent::FileDownloadStart{.device_id = "bench",
                                    .session_id = "b",
                                    .transfer_id = "t",
                                    .remote_path = path,
                                    .name = "part",
                                    .total_bytes = 32 * kMiB,
                                    .envelope = Envelope::now()});
      std::uint32_t seq = 0;
      for (std::size_t at = 0; at < 32 * kMiB; at += 49'152, ++seq) {
        const auto piece =
            std::string_view(data).substr(part * 32 * kMiB + at, std::min<std::size_t>(49'152, 32 * kMiB - at));
        text(agent::FileDownloadChunk{.device_id = "bench",
                                      .session_id = "b",
                                      .transfer_id = "t",
                                      .seq = seq,
                                      .data_base64 = base64_encode(piece),
                                      .envelope = Envelope::now()});
      }
      text(agent::FileDownloadEnd{.device_id = "bench",
                                  .session_id = "b",
                                  .transfer_id = "t",
                                  .success = true,
                                  .message = "OK",
                                  .envelope = Envelope::now()});
      text(agent::FileDownloadResult{.device_id = "bench",
                                     .session_id = "b",
                                     .transfer_id = "t",
                                     .remote_path = path,
                                     .name = "part",
                                     .data_base64 = {},
                                     .success = false,
                                     .message = "legacy cap",
                                     .envelope = Envelope::now()});
    }
    const std::size_t before = tally_.count("file_download_result");
    const auto t0 = Clock::now();
    auto writer =
        boost::asio::co_spawn(conn_->strand(), timed(write_all(conn_, &texts), &cpu_), boost::asio::use_future);
    const bool ok = writer.get();
    server_.wait_until([&] { return tally_.count("file_download_result") >= before + 8; }, 600s);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) std::fprintf(stderr, "transport floor: a download write failed\n");
    return seconds;
  }

 private:
  // In an optional, which a future can hold.
  static Task<std::optional<Result<std::shared_ptr<ServerConnection>>>> open(std::string url) {
    co_return co_await open_server_connection(std::move(url));
  }
  // CPU seconds of the calling thread (the runtime's one worker runs the whole client).
  static double thread_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  // Runs `body`, giving the CPU seconds it took in `cpu`.
  static Task<bool> timed(Task<bool> body, double* cpu) {
    const double c0 = thread_cpu();
    const bool ok = co_await std::move(body);
    *cpu = thread_cpu() - c0;
    co_return ok;
  }
  static Task<bool> read_ends(std::shared_ptr<ServerConnection> conn, int ends) {
    while (ends > 0) {
      auto frame = co_await conn->read();
      if (!frame.ok() || !*frame) co_return false;
      if ((*frame)->payload.starts_with(R"({"type":"file_transfer_end")")) --ends;
    }
    co_return true;
  }
  static Task<bool> write_all(std::shared_ptr<ServerConnection> conn, const std::vector<std::string>* texts) {
    for (const auto& t : *texts) {
      if (!(co_await conn->write_text(t)).ok()) co_return false;
    }
    co_return true;
  }

  testing::TestManagementServer& server_;
  Tally& tally_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<ServerConnection> conn_;
  std::size_t connection_ = 0;
  double cpu_ = 0;
};

// The agents to compare: VIMO_BENCH_AGENTS="label=path,label=path", else this build's agent.
struct AgentBuild {
  std::string label;
  std::string binary;
};

std::vector<AgentBuild> agent_builds() {
  const char* listed = std::getenv("VIMO_BENCH_AGENTS");
  if (listed == nullptr || *listed == '\0') return {{"this build", vimo::testing::agent_binary()}};
  std::vector<AgentBuild> builds;
  std::istringstream in(listed);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    builds.push_back({item.substr(0, eq), item.substr(eq + 1)});
  }
  return builds;
}

int env_count(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// Median with the smallest and largest value: "m (lo to hi)".
std::string spread(std::vector<double> values, const char* format) {
  if (values.empty()) return "none";
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return fmt::format("{} ({} to {})", fmt::format(fmt::runtime(format), median),
                     fmt::format(fmt::runtime(format), values.front()),
                     fmt::format(fmt::runtime(format), values.back()));
}

struct Figures {
  std::vector<double> curl_up, curl_down, up, down, up_ratio, down_ratio, up_cpu, down_cpu;
  std::vector<double> up_thread, down_thread, up_server, down_server;
};

// The transport floor's rounds, each beside a curl run of its own as an agent's are.
struct FloorFigures {
  std::vector<double> up_ratio, down_ratio;
};

}  // namespace

int main() {
  testing::TempDir dir;
  const fs::path ca_pem = dir / "ca.pem";
  auto ca = testing::TestCa::create();
  testing::write_file(ca_pem, ca.cert_pem());
  Tally tally;
  testing::TestManagementServer server(
      testing::TestManagementServer::Options{.tls = ca.issue_server(), .keep_payloads = false, .whole_frames = true});
  server.on_frame([&](std::size_t, const testing::RecordedFrame& f) {
    if (f.kind != testing::RecordedFrame::Kind::Text) return;
    const std::string type = testing::report_type(f.payload);
    std::lock_guard lock(tally.mu);
    ++tally.reports[type];
    if (type == "file_download_chunk") {
      tally.download_bytes += chunk_bytes(f.payload);
      tally.download_text += chunk_data(f.payload);
      tally.download_chunk_ends.push_back(tally.download_text.size());
    }
  });

  const std::string data = pattern(256 * kMiB);
  // Room for the Base64 of the largest run of downloads (256 MiB in 48 KiB chunks), touched once
  // here, so that keeping the chunks costs the server a copy, not an allocation or page faults.
  tally.download_text.assign(base64_encoded_size(256 * kMiB) + 64 * 1024, '\0');
  tally.download_text.clear();
  tally.download_chunk_ends.reserve(256 * kMiB / 49'152 + 64);
  testing::write_file(dir / "blob", data);
  server.serve_file("/blob", {.path = dir / "blob", .piece_bytes = 256 * 1024});
  const fs::path dest = dir / "in";
  fs::create_directories(dest);
  std::vector<fs::path> parts;
  for (int i = 0; i < 8; ++i) {
    parts.push_back(dir / fmt::format("part{}", i));
    testing::write_file(parts.back(), std::string_view(data).substr(i * 32 * kMiB, 32 * kMiB));
  }

  // curl: the same 256 MiB from the same server; MiB/s.
  double curl_server_cpu = 0;  // the server thread's CPU seconds in the last curl run
  const auto curl_rate = [&] {
    const double s0 = server.thread_cpu_seconds();
    const auto c0 = Clock::now();
    auto curl = testing::run_process(
        {"/usr/bin/curl", "-sS", "--cacert", ca_pem.string(), "-o", "/dev/null", server.base_url() + "/blob"});
    const double seconds = std::chrono::duration<double>(Clock::now() - c0).count();
    if (curl.status != 0) std::fprintf(stderr, "curl failed: %s\n", curl.err.c_str());
    curl_server_cpu = server.thread_cpu_seconds() - s0;
    return 256.0 / seconds;
  };

  // Each round runs every build once, in turn (the order reversed every other round), each
  // transfer right after a curl run of its own, so that every ratio compares neighbours in time.
  const std::vector<AgentBuild> builds = agent_builds();
  const int rounds = env_count("VIMO_BENCH_ROUNDS", 5);
  std::vector<Figures> figures(builds.size());
  FloorFigures floor;
  for (int round = 0; round < rounds; ++round) {
    {
      TransportFloor transport(server, tally, ca_pem);
      const double curl_up = curl_rate();
      const double up_seconds = transport.upload(data, dest);
      const double up = 256.0 / up_seconds;
      const double up_cpu = transport.client_cpu();
      const double curl_down = curl_rate();
      const double down_seconds = transport.download(data);
      const double down = 256.0 / down_seconds;
      const char* down_digest = download_check(tally, data);
      std::printf(
          "round %d, transport floor: curl %.1f MiB/s, upload %.1f MiB/s (%.2f of curl, client CPU %.2f s in %.2f s); "
          "curl %.1f MiB/s, download %.1f MiB/s (%.2f of curl, client CPU %.2f s in %.2f s; SHA-256 of what the "
          "server got against what was sent: %s)\n",
          round + 1, curl_up, up, up / curl_up, up_cpu, up_seconds, curl_down, down, down / curl_down,
          transport.client_cpu(), down_seconds, down_digest);
      std::fflush(stdout);
      floor.up_ratio.push_back(up / curl_up);
      floor.down_ratio.push_back(down / curl_down);
    }
    for (std::size_t k = 0; k < builds.size(); ++k) {
      const std::size_t b = round % 2 == 0 ? k : builds.size() - 1 - k;
      Figures& f = figures[b];
      Agent agent(server, tally, ca_pem, builds[b].binary);
      const double curl_up = curl_rate();
      double up = 0;
      const double curl_up_server = curl_server_cpu;
      const double cpu0 = agent.cpu_seconds();
      const auto threads0 = agent.thread_cpu();
      const double server0 = server.thread_cpu_seconds();
      std::string up_digests;
      for (int i = 0; i < 2; ++i) {
        up += upload(agent, tally, server, data.substr(i * 128 * kMiB, 128 * kMiB), 128 * kMiB, dest);
        // Checked between the two uploads, outside their times (the agent and the server idle).
        up_digests +=
            fmt::format("{}{}", i == 0 ? "" : ", ",
                        upload_check(dest / "up.bin", std::string_view(data).substr(i * 128 * kMiB, 128 * kMiB)));
      }
      const double up_cpu = agent.cpu_seconds() - cpu0;
      const double up_thread = busiest_thread(threads0, agent.thread_cpu());
      const double up_server = server.thread_cpu_seconds() - server0;
      fs::remove(dest / "up.bin");
      const double curl_down = curl_rate();
      const double curl_down_server = curl_server_cpu;
      const double cpu1 = agent.cpu_seconds();
      const auto threads1 = agent.thread_cpu();
      const double server1 = server.thread_cpu_seconds();
      const std::uint64_t before = tally.download_bytes;
      const double down = download(agent, tally, server, parts);
      const double down_cpu = agent.cpu_seconds() - cpu1;
      const double down_thread = busiest_thread(threads1, agent.thread_cpu());
      const double down_server = server.thread_cpu_seconds() - server1;
      const char* down_digest = download_check(tally, data);
      std::printf(
          "round %d, %s: curl %.1f MiB/s (server CPU %.2f s), upload 2 x 128 MiB %.1f MiB/s (%.2f of curl, CPU %.2f s "
          "in %.2f s, busiest thread %.2f s, server CPU %.2f s); curl %.1f MiB/s (server CPU %.2f s), "
          "download 8 x 32 MiB %.1f MiB/s (%.2f of curl, CPU %.2f s in %.2f s, busiest thread %.2f s, "
          "server CPU %.2f s, %llu bytes); SHA-256 of what arrived against what was sent: uploads %s, download %s\n",
          round + 1, builds[b].label.c_str(), curl_up, curl_up_server, 256.0 / up, 256.0 / up / curl_up, up_cpu, up,
          up_thread, up_server, curl_down, curl_down_server, 256.0 / down, 256.0 / down / curl_down, down_cpu, down,
          down_thread, down_server, static_cast<unsigned long long>(tally.download_bytes - before), up_digests.c_str(),
          down_digest);
      std::fflush(stdout);
      f.curl_up.push_back(curl_up);
      f.curl_down.push_back(curl_down);
      f.up.push_back(256.0 / up);
      f.down.push_back(256.0 / down);
      f.up_ratio.push_back(256.0 / up / curl_up);
      f.down_ratio.push_back(256.0 / down / curl_down);
      f.up_cpu.push_back(up_cpu);
      f.down_cpu.push_back(down_cpu);
      f.up_thread.push_back(up_thread);
      f.down_thread.push_back(down_thread);
      f.up_server.push_back(up_server);
      f.down_server.push_back(down_server);
    }
  }
  for (std::size_t b = 0; b < builds.size(); ++b) {
    const Figures& f = figures[b];
    std::printf("%s, medians of %d rounds (min to max):\n", builds[b].label.c_str(), rounds);
    std::printf("  curl before the upload %s MiB/s, before the download %s MiB/s\n",
                spread(f.curl_up, "{:.1f}").c_str(), spread(f.curl_down, "{:.1f}").c_str());
    std::printf("  upload %s MiB/s, %s of curl, CPU %s s, busiest thread %s s, server CPU %s s\n",
                spread(f.up, "{:.1f}").c_str(), spread(f.up_ratio, "{:.2f}").c_str(),
                spread(f.up_cpu, "{:.2f}").c_str(), spread(f.up_thread, "{:.2f}").c_str(),
                spread(f.up_server, "{:.2f}").c_str());
    std::printf("  download %s MiB/s, %s of curl, CPU %s s, busiest thread %s s, server CPU %s s\n",
                spread(f.down, "{:.1f}").c_str(), spread(f.down_ratio, "{:.2f}").c_str(),
                spread(f.down_cpu, "{:.2f}").c_str(), spread(f.down_thread, "{:.2f}").c_str(),
                spread(f.down_server, "{:.2f}").c_str());
  }
  std::printf("transport floor, medians of %d rounds (min to max): upload %s of curl, download %s of curl\n", rounds,
              spread(floor.up_ratio, "{:.2f}").c_str(), spread(floor.down_ratio, "{:.2f}").c_str());
  for (const auto& p : parts) fs::remove(p);
  fs::remove(dir / "blob");  // the simulated Mac's /tmp is memory

  // Peak memory by transfer size, each in a fresh agent.
  const std::pair<const char*, std::size_t> uploads[] = {{"16 MiB", 16 * kMiB}, {"128 MiB", 128 * kMiB}};
  const std::pair<const char*, std::size_t> downloads[] = {{"4.5 MiB", 9 * kMiB / 2}, {"48 MiB", 48 * kMiB}};
  for (const AgentBuild& build : builds) {
    for (const auto& [label, size] : uploads) {
      Agent agent(server, tally, ca_pem, build.binary);
      const long idle = agent.hwm_kib();
      upload(agent, tally, server, data, size, dest);
      std::printf("%s: VmHWM after a %s upload: %ld kB (%ld kB before), digest %s\n", build.label.c_str(), label,
                  agent.hwm_kib(), idle, upload_check(dest / "up.bin", std::string_view(data).substr(0, size)));
      fs::remove(dest / "up.bin");
    }
    for (const auto& [label, size] : downloads) {
      testing::write_file(dir / "one", std::string_view(data).substr(0, size));
      Agent agent(server, tally, ca_pem, build.binary);
      const long idle = agent.hwm_kib();
      download(agent, tally, server, {dir / "one"});
      std::printf("%s: VmHWM after a %s download: %ld kB (%ld kB before), digest %s\n", build.label.c_str(), label,
                  agent.hwm_kib(), idle, download_check(tally, std::string_view(data).substr(0, size)));
    }
  }
  return 0;
}
