// A long run of file transfers through `vimo-agent run` on the simulated Mac, against the test
// management server over loopback TLS, watching the agent's memory: rounds of one to three
// transfers at once (uploads and downloads of 1 to 20 MiB each, sizes and kinds drawn from a
// seeded generator), and every VIMO_SOAK_SAMPLE_SECONDS one line with the agent's resident set
// (VmRSS, RssAnon), its threads and its allocator's figures (bench/heap_probe.c, preloaded into
// the agent: bytes in use, bytes held from the system, bytes free inside the arenas). At the end
// the agent is asked to trim its heap (malloc_trim), to run a leak check (sanitizer build) and to
// write malloc_info, whose arenas are summed up. Run by bench/file_soak.sh inside the sandbox.
//
// VIMO_SOAK_MINUTES (60), VIMO_SOAK_SAMPLE_SECONDS (15), VIMO_SOAK_SEED (1), VIMO_SOAK_PAUSE_MS
// between rounds (100), VIMO_SOAK_AGENT (the agent's path; this build's by default),
// VIMO_SOAK_AGENT_ENV ("NAME=VALUE ..." set for the agent only, e.g. MALLOC_ARENA_MAX=2).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/base/base64.h"
#include "src/config/config_file.h"

#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_management_server.h"
#include "tests/support/test_tls.h"

namespace {

using namespace vimo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1'048'576;
constexpr std::size_t kChunk = 49'152;

std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the server has seen, counted as frames arrive.
struct Tally {
  std::mutex mu;
  std::map<std::string, std::size_t> reports;
  std::size_t failures = 0;
  std::size_t count(const std::string& type) {
    std::lock_guard lock(mu);
    return reports[type];
  }
};

// One line of the agent's /proc status, in kB.
long status_kib(pid_t pid, std::string_view key) {
  std::istringstream in(read_text(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The probe's last figures: bytes in use, held from the system, mapped one by one, free in arenas.
struct HeapFigures {
  double live = 0, held = 0, mapped = 0, spare = 0;
};

HeapFigures last_heap(const fs::path& probe) {
  std::istringstream in(read_text(probe));
  std::string line;
  HeapFigures out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long ms = 0;
    std::string kind;
    std::size_t a = 0, b = 0, c = 0, d = 0;
    if (fields >> ms >> kind && kind == "heap" && fields >> a >> b >> c >> d) {
      out = {a / double(kMiB), b / double(kMiB), c / double(kMiB), d / double(kMiB)};
    }
  }
  return out;
}

// Waits for the probe to answer a request made as `probe` + `suffix`: a line with `word`.
bool ask_probe(const fs::path& probe, const std::string& suffix, const std::string& word) {
  const std::size_t seen = read_text(probe).size();
  std::ofstream(probe.string() + suffix).put('\n');
  for (const auto end = Clock::now() + 120s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    if (read_text(probe).find(" " + word, seen) != std::string::npos) return true;
  }
  return false;
}

// The arenas of a malloc_info text: each heap's "system" total (current) bytes.
std::vector<double> arena_sizes(const std::string& xml) {
  std::vector<double> sizes;
  std::size_t at = 0;
  while ((at = xml.find("<heap nr=", at)) != std::string::npos) {
    const auto end = xml.find("</heap>", at);
    const auto sys = xml.find("<system type=\"current\" size=\"", at);
    if (sys == std::string::npos || sys > end) break;
    sizes.push_back(std::stod(xml.substr(sys + 29)) / double(kMiB));
    at = end;
  }
  return sizes;
}

class Agent {
 public:
  Agent(testing::TestManagementServer& server, Tally& tally, const fs::path& ca, const std::string& binary,
        const fs::path& probe_lib, const fs::path& probe, const fs::path& err)
      : server_(server) {
    AgentConfig config;
    config.server_url = server.base_url();
    config.device_id = "soak";
    config.device_token = SecretString("soak-token");
    config.agent_version = "0.1.0";
    (void)save_agent_config(config, fs::path(kDefaultConfigPath));
    connection_ = server.connection_count();
    const std::size_t scans = tally.count("patch_scan");
    const char* extra = std::getenv("VIMO_SOAK_AGENT_ENV");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("VIMO_EXTRA_CA_CERT", ca.c_str(), 1);
      ::setenv("VIMO_LOG", "warn", 1);
      ::setenv("VIMO_HEAP_PROBE", probe.c_str(), 1);
      ::setenv("LD_PRELOAD", probe_lib.c_str(), 1);
      // The probe comes before the sanitizer's runtime in the list of libraries.
      ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1", 1);
      std::istringstream items(extra != nullptr ? extra : "");
      std::string item;
      while (items >> item) {
        const auto eq = item.find('=');
        if (eq != std::string::npos) ::setenv(item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), 1);
      }
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::dup2(fd, 2);
      ::execl(binary.c_str(), binary.c_str(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    server.wait_until([&] { return tally.count("patch_scan") > scans; }, 120s);
  }
  ~Agent() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  int threads() const { return static_cast<int>(status_kib(pid_, "Threads")); }
  void send(std::string text) {
    while (server_.unsent_texts(connection_) > 32) std::this_thread::sleep_for(100us);
    server_.send_text(connection_, std::move(text));
  }

 private:
  testing::TestManagementServer& server_;
  std::size_t connection_ = 0;
  pid_t pid_ = -1;
};

int transfers = 0;

std::vector<std::string> upload_texts(std::string_view data, const fs::path& dest, const std::string& name) {
  std::vector<std::string> texts;
  const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", ++transfers);
  texts.push_back(fmt::format(
      R"({{"type":"file_transfer_start","session_id":"s","transfer_id":"{}","name":"{}","total_bytes":{},"remote_dest_dir":"{}"}})",
      id, name, data.size(), dest.string()));
  std::uint32_t seq = 0;
  for (std::size_t at = 0; at < data.size(); at += kChunk, ++seq) {
    texts.push_back(fmt::format(
        R"({{"type":"file_transfer_chunk","session_id":"s","transfer_id":"{}","seq":{},"data_base64":"{}"}})", id, seq,
        base64_encode(data.substr(at, std::min(kChunk, data.size() - at)))));
  }
  texts.push_back(fmt::format(
      R"({{"type":"file_transfer_end","session_id":"s","transfer_id":"{}","success":true,"message":""}})", id));
  return texts;
}

}  // namespace

int main() {
  const int minutes = env_int("VIMO_SOAK_MINUTES", 60);
  const int sample_seconds = env_int("VIMO_SOAK_SAMPLE_SECONDS", 15);
  const int pause_ms = env_int("VIMO_SOAK_PAUSE_MS", 100);
  std::mt19937 rng(static_cast<std::uint32_t>(env_int("VIMO_SOAK_SEED", 1)));
  const char* agent_env = std::getenv("VIMO_SOAK_AGENT");
  const std::string binary = agent_env != nullptr && *agent_env != '\0' ? agent_env : testing::agent_binary();
  const fs::path probe_lib = fs::read_symlink("/proc/self/exe").parent_path() / "libvimo_heap_probe.so";

  testing::TempDir dir;
  const fs::path ca_pem = dir / "ca.pem";
  auto ca = testing::TestCa::create();
  testing::write_file(ca_pem, ca.cert_pem());
  Tally tally;
  testing::TestManagementServer::Options options;
  options.tls = ca.issue_server();
  options.keep_payloads = false;
  options.whole_frames = true;
  testing::TestManagementServer server(std::move(options));
  server.on_frame([&](std::size_t, const testing::RecordedFrame& f) {
    if (f.kind != testing::RecordedFrame::Kind::Text) return;
    const std::string type = testing::report_type(f.payload);
    std::lock_guard lock(tally.mu);
    ++tally.reports[type];
    if ((type == "file_transfer_result" || type == "file_download_end") &&
        f.payload.find(R"("success":false)") != std::string::npos) {
      ++tally.failures;
      std::fprintf(stderr, "failed: %.300s\n", f.payload.c_str());
    }
  });

  // The bytes every transfer takes its content from, and the files downloads read.
  const std::string data = pattern(20 * kMiB, 12345);
  std::uniform_int_distribution<std::size_t> size_of(1 * kMiB, 20 * kMiB);
  std::vector<fs::path> sources;
  for (int i = 0; i < 6; ++i) {
    sources.push_back(dir / fmt::format("source{}", i));
    testing::write_file(sources.back(), std::string_view(data).substr(0, size_of(rng)));
  }
  const fs::path dest = dir / "in";
  fs::create_directories(dest);
  const fs::path probe = dir / "heap";
  const fs::path agent_err = dir / "agent.err";

  std::printf("agent %s%s%s\n", binary.c_str(), std::getenv("VIMO_SOAK_AGENT_ENV") ? ", env " : "",
              std::getenv("VIMO_SOAK_AGENT_ENV") ? std::getenv("VIMO_SOAK_AGENT_ENV") : "");
  std::fflush(stdout);
  Agent agent(server, tally, ca_pem, binary, probe_lib, probe, agent_err);
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::minutes(minutes);
  double moved_mib = 0;
  int rounds = 0;
  const auto sample = [&](const char* label) {
    const HeapFigures h = last_heap(probe);
    std::printf(
        "%s t=%6.0fs rss=%7.1f MiB anon=%7.1f MiB threads=%3d live=%7.1f MiB held=%7.1f MiB mapped=%6.1f MiB "
        "free-in-arenas=%6.1f MiB moved=%8.0f MiB rounds=%5d failed=%zu\n",
        label, std::chrono::duration<double>(Clock::now() - t0).count(), status_kib(agent.pid(), "VmRSS") / 1024.0,
        status_kib(agent.pid(), "RssAnon") / 1024.0, agent.threads(), h.live, h.held, h.mapped, h.spare, moved_mib,
        rounds, tally.failures);
    std::fflush(stdout);
  };
  sample("sample");
  auto next_sample = Clock::now() + std::chrono::seconds(sample_seconds);
  std::uniform_int_distribution<int> width(1, 3);
  std::bernoulli_distribution is_upload(0.5);
  std::uniform_int_distribution<std::size_t> which(0, sources.size() - 1);
  while (Clock::now() < end) {
    const int n = width(rng);
    std::vector<std::vector<std::string>> uploads;
    std::vector<std::string> downloads;
    for (int i = 0; i < n; ++i) {
      if (is_upload(rng)) {
        const std::size_t size = size_of(rng);
        uploads.push_back(upload_texts(std::string_view(data).substr(0, size), dest, fmt::format("up{}.bin", i)));
        moved_mib += static_cast<double>(size) / kMiB;
      } else {
        const fs::path& f = sources[which(rng)];
        downloads.push_back(f.string());
        moved_mib += static_cast<double>(fs::file_size(f)) / kMiB;
      }
    }
    const std::size_t results = tally.count("file_transfer_result");
    const std::size_t ends = tally.count("file_download_end");
    for (const auto& path : downloads) {
      agent.send(fmt::format(R"({{"type":"file_download_request","session_id":"s","remote_path":"{}"}})", path));
    }
    // The uploads' texts interleaved, one chunk of each in turn.
    for (std::size_t at = 0;; ++at) {
      bool any = false;
      for (auto& texts : uploads) {
        if (at < texts.size()) {
          agent.send(std::move(texts[at]));
          any = true;
        }
      }
      if (!any) break;
    }
    server.wait_until(
        [&] {
          return tally.count("file_transfer_result") >= results + uploads.size() &&
                 tally.count("file_download_end") >= ends + downloads.size();
        },
        600s);
    ++rounds;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dest, ec)) fs::remove(entry.path(), ec);
    if (Clock::now() >= next_sample) {
      sample("sample");
      next_sample += std::chrono::seconds(sample_seconds);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  std::this_thread::sleep_for(15s);  // the pool's idle threads end
  sample("idle");
  if (ask_probe(probe, ".trim", "trim")) {
    std::this_thread::sleep_for(1500ms);
    sample("trimmed");
  }
  if (ask_probe(probe, ".info", "info")) {
    const std::vector<double> sizes = arena_sizes(read_text(probe.string() + ".xml"));
    double total = 0;
    std::string list;
    for (double s : sizes) {
      total += s;
      list += fmt::format(" {:.1f}", s);
    }
    std::printf("arenas: %zu holding %.1f MiB:%s\n", sizes.size(), total, list.c_str());
  }
  const bool sanitized = read_text(fmt::format("/proc/{}/maps", agent.pid())).find("libasan") != std::string::npos;
  if (sanitized && ask_probe(probe, ".leaks", "leaks")) {
    const std::string err = read_text(agent_err);
    const auto at = err.find("SUMMARY: AddressSanitizer");
    std::printf("leak check: %s\n",
                at == std::string::npos ? "no leaks reported" : err.substr(at, err.find('\n', at) - at).c_str());
  }
  std::printf("done: %d rounds, %.0f MiB moved, %zu failed\n", rounds, moved_mib, tally.failures);
  return 0;
}
