// simdjson's on-demand reader, the second anchor of bench/json, in a unit of its own. The reader has
// two halves: the structural scan (stage 1), which runs in the kernel that the library's run-time
// choice makes active, and the on-demand walk over the values, which is compiled into this unit
// for the kernel the compiler may always use. The unit is therefore built for x86-64 with AVX2,
// BMI, carry-less multiply and LZCNT, so that the walk is the "haswell" kernel's, and the run
// makes the "haswell" kernel active for the scan (the `_Haswell` figure: simdjson's AVX2 kernel
// in both halves); `_RuntimeChoice` leaves the scan to the library's own choice for this processor
// (AVX-512 where it has it). Each names the kernels it ran and is skipped where the processor
// cannot run them; the engine's own code is built as usual.
#include <simdjson.h>

#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace vimo::bench {

std::vector<std::string> make_corpus(bool tag_last);
std::size_t corpus_bytes(const std::vector<std::string>& c);

namespace {

#define VIMO_KERNEL_NAME(kernel) #kernel
#define VIMO_KERNEL_TEXT(kernel) VIMO_KERNEL_NAME(kernel)
// The kernel the on-demand walk of this unit is compiled for.
constexpr std::string_view kWalkKernel = VIMO_KERNEL_TEXT(SIMDJSON_BUILTIN_IMPLEMENTATION);

// simdjson's on-demand API, the second anchor: each text (padded as the library needs, once,
// beforehand) is iterated and every member and value read (keys unescaped, strings, numbers,
// booleans), which is what a typed reading has to look at.
void walk(simdjson::ondemand::value value) {
  switch (value.type()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : value.get_object()) {
        benchmark::DoNotOptimize(field.unescaped_key().value());
        walk(field.value());
      }
      break;
    case simdjson::ondemand::json_type::array:
      for (auto element : value.get_array()) walk(element.value());
      break;
    case simdjson::ondemand::json_type::string:
      benchmark::DoNotOptimize(value.get_string().value());
      break;
    case simdjson::ondemand::json_type::number:
      benchmark::DoNotOptimize(value.get_number().value());
      break;
    case simdjson::ondemand::json_type::boolean:
      benchmark::DoNotOptimize(value.get_bool().value());
      break;
    case simdjson::ondemand::json_type::null:
      benchmark::DoNotOptimize(value.is_null().value());
      break;
  }
}

// Reads with the structural scan in `scan_kernel` (empty: the library's own choice).
void read_simdjson(benchmark::State& state, std::string_view scan_kernel) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("pclmul")) {
    state.SkipWithError("this processor cannot run the AVX2 kernel");
    return;
  }
  static const simdjson::implementation* const own_choice = simdjson::get_active_implementation();
  const simdjson::implementation* scan = own_choice;
  if (!scan_kernel.empty()) {
    scan = simdjson::get_available_implementations()[std::string(scan_kernel)];
    if (scan == nullptr || !scan->supported_by_runtime_system()) {
      state.SkipWithError("the kernel is not available on this processor");
      return;
    }
  }
  simdjson::get_active_implementation() = scan;
  state.SetLabel(std::string("scan kernel ") + scan->name() + ", walk kernel " + std::string(kWalkKernel));
  const auto corpus = make_corpus(false);
  std::vector<simdjson::padded_string> padded;
  for (const auto& text : corpus) padded.emplace_back(text);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    for (auto& text : padded) {
      try {
        simdjson::ondemand::document doc = parser.iterate(text);
        for (auto field : doc.get_object()) {
          benchmark::DoNotOptimize(field.unescaped_key().value());
          walk(field.value());
        }
      } catch (const simdjson::simdjson_error& e) {
        state.SkipWithError(e.what());
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes(corpus)));
  simdjson::get_active_implementation() = own_choice;
}
void BM_ReadCommands_SimdjsonOnDemand_Haswell(benchmark::State& state) { read_simdjson(state, "haswell"); }
void BM_ReadCommands_SimdjsonOnDemand_RuntimeChoice(benchmark::State& state) { read_simdjson(state, ""); }
BENCHMARK(BM_ReadCommands_SimdjsonOnDemand_Haswell);
BENCHMARK(BM_ReadCommands_SimdjsonOnDemand_RuntimeChoice);

}  // namespace
}  // namespace vimo::bench
