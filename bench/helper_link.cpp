// The service's reading of a remote helper's link: frame and chunk report lines over loopback TCP,
// read by the link's line reader and forwarded into the server queue, whose consumer writes each
// report as the forwarder does; against RapidJSON parsing and writing the same lines read from the
// same kind of socket, in the same binary. RSS is reported after 1,000 and 20,000 lines and after
// one 60 MiB line.
#include "src/helpers/helper_link.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace vimo {
namespace {

using tcp = boost::asio::ip::tcp;

std::string base64_of(std::size_t bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(bytes / 3 * 4, 'A');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = digits[(i * 7919) % 64];
  return out;
}

// `count` lines, frames and chunks in turn, each with `payload` bytes of Base64.
std::string corpus(std::size_t count, std::size_t payload) {
  const std::string data = base64_of(payload);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    AgentMessage m;
    if (i % 2 == 0) {
      m = agent::RemoteDesktopFrame{.device_id = "dev-1",
                                    .session_id = "s1",
                                    .width = 1280,
                                    .height = 720,
                                    .format = "jpeg",
                                    .data_base64 = data,
                                    .captured_at = std::nullopt,
                                    .envelope = Envelope::now()};
    } else {
      m = agent::RemoteDesktopVideoChunk{.device_id = "dev-1",
                                         .session_id = "s1",
                                         .width = 1280,
                                         .height = 720,
                                         .codec = VideoCodec::H264Software,
                                         .is_keyframe = i % 30 == 1,
                                         .data_base64 = data,
                                         .captured_at = std::nullopt,
                                         .envelope = Envelope::now()};
    }
    out += agent_message_to_string(m);
    out += '\n';
  }
  return out;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A connected loopback pair: the far end is written by a thread from `text`, then closed.
struct Loopback {
  explicit Loopback(boost::asio::io_context& io, const std::string& text) : near(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket far(io);
    far.connect(acceptor.local_endpoint());
    near = acceptor.accept();
    writer = std::thread([far = std::move(far), &text]() mutable {
      boost::asio::write(far, boost::asio::buffer(text));
      far.shutdown(tcp::socket::shutdown_send);
    });
  }
  ~Loopback() { writer.join(); }
  tcp::socket near;
  std::thread writer;
};

Task<void> drain(AgentReceiver rx, std::size_t& written) {
  std::string buffer;
  while (auto m = co_await rx.receive()) {
    buffer.clear();
    serialize_agent_message(*m, buffer);
    written += buffer.size();
  }
}

// Ours: the link's reader into the server queue, drained by a writer of the reports.
std::size_t run_ours(const std::string& text) {
  boost::asio::io_context io(1);
  std::size_t written = 0;
  {
    Loopback link(io, text);
    helpers::LineSource lines(std::move(link.near));
    auto [tx, rx] = make_agent_queue();
    helpers::LineReaderInputs in;
    in.transport = HelperTransport::WebRtc;
    in.device_id = "dev-1";
    in.session_id = "s1";
    in.sender = std::move(tx);
    Task<void> reader = helpers::helper_line_reader(std::move(lines), std::move(in));
    Task<void> consumer = drain(std::move(rx), written);
    boost::asio::co_spawn(io, std::move(reader), boost::asio::detached);
    boost::asio::co_spawn(io, std::move(consumer), boost::asio::detached);
    io.run();
  }
  return written;
}

// The baseline: the same 8 KiB reads and line split, each line parsed into a RapidJSON DOM and
// written back with its Writer.
std::size_t run_rapidjson(const std::string& text) {
  boost::asio::io_context io(1);
  std::size_t written = 0;
  Loopback link(io, text);
  std::string buffer;
  std::size_t scanned = 0;
  rapidjson::StringBuffer out;
  for (;;) {
    const auto nl = buffer.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line(buffer, 0, nl);
      buffer.erase(0, nl + 1);
      scanned = 0;
      rapidjson::Document doc;
      doc.Parse(line.data(), line.size());
      out.Clear();
      rapidjson::Writer<rapidjson::StringBuffer> writer(out);
      doc.Accept(writer);
      written += out.GetSize();
      continue;
    }
    scanned = buffer.size();
    const std::size_t old = buffer.size();
    buffer.resize(old + 8192);
    boost::system::error_code ec;
    const std::size_t n = link.near.read_some(boost::asio::buffer(buffer.data() + old, 8192), ec);
    buffer.resize(old + n);
    if (ec) break;
  }
  return written;
}

void BM_HelperLink_Ours(benchmark::State& state) {
  const std::string text = corpus(2000, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(run_ours(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_HelperLink_RapidJson(benchmark::State& state) {
  const std::string text = corpus(2000, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(run_rapidjson(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_HelperLink_Ours)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HelperLink_RapidJson)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

// RSS of the reader after 1,000 lines, after 20,000 lines, and after one 60 MiB line.
void BM_HelperLink_Rss(benchmark::State& state) {
  for (auto _ : state) {
    const std::string small = corpus(1000, 4096);
    const std::string many = corpus(20000, 4096);
    const std::string huge = corpus(1, std::size_t{45} << 20);  // 60 MiB of Base64
    run_ours(small);
    state.counters["rss_kib_1000"] = static_cast<double>(rss_kib());
    run_ours(many);
    state.counters["rss_kib_20000"] = static_cast<double>(rss_kib());
    run_ours(huge);
    run_ours(small);
    state.counters["rss_kib_after_60mib"] = static_cast<double>(rss_kib());
  }
}
BENCHMARK(BM_HelperLink_Rss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vimo

BENCHMARK_MAIN();
