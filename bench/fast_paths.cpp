// Each fast path of the data path against its plain path, side by side in one run:
//   Copy/*      copies made in 1 KiB pieces (the connection once made its large copies so, to dodge
//               the C library's slow string-move copy at some distances) against one whole copy: a
//               received frame appended to its string, and an outgoing message gathered into the
//               masking room, with the destination 1, 16, 31 and 256 bytes past a multiple of
//               4 KiB from the source (the first three where that copy is slow on some processors);
//   Scan/*      the JSON string scans (shared/json/string_scan.h): the AVX2 form against the SSE2
//               form it falls back to, and both against the portable form, on runs of plain text
//               (a Base64 payload) of several lengths, finding the end and copying up to it; and
//               the form the engine picks against the SSE2 form called directly, on short runs,
//               which pays the look at the CPU and at the portable switch.
// bench/fast_paths.sh runs it, and a second time with the C library's string-move threshold raised
// (GLIBC_TUNABLES), the library's own remedy for the slow copies.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>

#include "shared/json/string_scan.h"

namespace vimo::bench {
namespace {

// ---- Copies.

// The piece the connection's pieced copies used: below the size from which the C library turns to
// its string-move copy.
constexpr std::size_t kPieceBytes = 1024;

struct FreeAligned {
  void operator()(char* p) const { std::free(p); }
};

// A source of `size` bytes placed so that `destination` lies `distance` bytes past a multiple of
// 4 KiB from it.
struct Source {
  Source(std::size_t size, const char* destination, std::size_t distance)
      : room(static_cast<char*>(std::aligned_alloc(4096, size + 2 * 4096))) {
    const auto d = reinterpret_cast<std::uintptr_t>(destination);
    text = room.get() + ((d - distance) & 4095);
    std::memset(text, 'a', size);
    view = std::string_view(text, size);
  }
  std::unique_ptr<char, FreeAligned> room;
  char* text;
  std::string_view view;
};

// A received frame into a string of its own, as the connection's read makes it: the string's
// `append` of the whole text, or appends of its pieces. The string keeps its room from one round to
// the next, so the source is placed at the distance from it.
template <bool kPieced>
void copy_received(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string out;
  out.reserve(size);
  Source source(size, out.data(), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    out.clear();
    if constexpr (kPieced) {
      for (std::size_t at = 0; at < size; at += kPieceBytes) out.append(source.view.substr(at, kPieceBytes));
    } else {
      out.append(source.view);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// An outgoing message into the masking room, as the WebSocket layer copies it: `buffer_copy` of
// one buffer, or of the sequence of its pieces.
template <bool kPieced>
void copy_outgoing(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto distance = static_cast<std::size_t>(state.range(1));
  std::unique_ptr<char, FreeAligned> room(static_cast<char*>(std::aligned_alloc(4096, size + 4096)));
  Source source(size, room.get(), distance);
  const std::string_view text = source.view;
  const boost::asio::mutable_buffer to(room.get(), size);
  std::vector<boost::asio::const_buffer> pieces;
  for (std::size_t at = 0; at < size; at += kPieceBytes)
    pieces.emplace_back(text.data() + at, std::min(kPieceBytes, size - at));
  for (auto _ : state) {
    std::size_t n = 0;
    if constexpr (kPieced) {
      n = boost::asio::buffer_copy(to, pieces);
    } else {
      n = boost::asio::buffer_copy(to, boost::asio::const_buffer(text.data(), text.size()));
    }
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void copy_sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t size : {64 << 10, 1 << 20})
    for (const std::int64_t distance : {1, 16, 31, 256}) b->Args({size, distance});
}

BENCHMARK(copy_received<false>)->Name("Copy/received/whole")->Apply(copy_sizes);
BENCHMARK(copy_received<true>)->Name("Copy/received/pieced")->Apply(copy_sizes);
BENCHMARK(copy_outgoing<false>)->Name("Copy/outgoing/whole")->Apply(copy_sizes);
BENCHMARK(copy_outgoing<true>)->Name("Copy/outgoing/pieced")->Apply(copy_sizes);

// ---- String scans.

using json::StopAt;
using FindFn = const char* (*)(const char*, const char*);
using CopyFn = const char* (*)(const char*, const char*, char*&);

// A run of Base64 text of `size` bytes that ends in a quotation mark, as a payload does.
std::string payload_run(std::size_t size) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string run(size + 1, '"');
  for (std::size_t i = 0; i < size; ++i) run[i] = kAlphabet[(i * 7 + i / 64) % kAlphabet.size()];
  return run;
}

void scan_find(benchmark::State& state, FindFn find) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string run = payload_run(size);
  for (auto _ : state) {
    const char* stop = find(run.data(), run.data() + run.size());
    benchmark::DoNotOptimize(stop);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void scan_copy(benchmark::State& state, CopyFn copy) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string run = payload_run(size);
  std::string out(run.size(), '\0');
  for (auto _ : state) {
    char* d = out.data();
    const char* stop = copy(run.data(), run.data() + run.size(), d);
    benchmark::DoNotOptimize(stop);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void long_runs(benchmark::internal::Benchmark* b) {
  for (const std::int64_t size : {64, 128, 1024, 16 << 10, 256 << 10}) b->Arg(size);
}
void short_runs(benchmark::internal::Benchmark* b) {
  for (const std::int64_t size : {8, 16, 32}) b->Arg(size);
}

constexpr StopAt kReader = StopAt::kSpecial;        // what the reader passes over
constexpr StopAt kWriter = StopAt::kSpecialOrHigh;  // what the writer copies

BENCHMARK_CAPTURE(scan_find, portable, &json::find_stop_portable<kReader>)
    ->Name("Scan/find/portable")
    ->Apply(long_runs);
BENCHMARK_CAPTURE(scan_copy, portable, &json::copy_until_stop_portable<kWriter>)
    ->Name("Scan/copy/portable")
    ->Apply(long_runs);
#if defined(VIMO_JSON_SCAN_SSE2)
BENCHMARK_CAPTURE(scan_find, sse2, &json::find_stop_sse2<kReader>)->Name("Scan/find/sse2")->Apply(long_runs);
BENCHMARK_CAPTURE(scan_copy, sse2, &json::copy_until_stop_sse2<kWriter>)->Name("Scan/copy/sse2")->Apply(long_runs);
BENCHMARK_CAPTURE(scan_find, sse2_short, &json::find_stop_sse2<kReader>)
    ->Name("Scan/find_short/sse2")
    ->Apply(short_runs);
BENCHMARK_CAPTURE(scan_find, chosen_short, &json::find_stop<kReader>)
    ->Name("Scan/find_short/chosen")
    ->Apply(short_runs);
BENCHMARK_CAPTURE(scan_copy, sse2_short, &json::copy_until_stop_sse2<kWriter>)
    ->Name("Scan/copy_short/sse2")
    ->Apply(short_runs);
BENCHMARK_CAPTURE(scan_copy, chosen_short, &json::copy_until_stop<kWriter>)
    ->Name("Scan/copy_short/chosen")
    ->Apply(short_runs);
#endif
#if defined(VIMO_JSON_SCAN_AVX2)
const bool kHaveAvx2 = cpu_has_avx2();
void scan_find_avx2(benchmark::State& state) {
  if (!kHaveAvx2) return state.SkipWithError("no AVX2 here");
  scan_find(state, &json::find_stop_avx2<kReader>);
}
void scan_copy_avx2(benchmark::State& state) {
  if (!kHaveAvx2) return state.SkipWithError("no AVX2 here");
  scan_copy(state, &json::copy_until_stop_avx2<kWriter>);
}
BENCHMARK(scan_find_avx2)->Name("Scan/find/avx2")->Apply(long_runs);
BENCHMARK(scan_copy_avx2)->Name("Scan/copy/avx2")->Apply(long_runs);
#endif

}  // namespace
}  // namespace vimo::bench

BENCHMARK_MAIN();
