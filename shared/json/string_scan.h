// The scans that the reader and the writer use to pass over plain runs of a string: sixteen bytes
// at a time with SSE2 where the compiler targets it, else eight bytes at a time in a 64-bit word;
// runs of 64 bytes or more (Base64 payloads) go 32 bytes at a time with AVX2 where the CPU has it
// (checked at run time, as the build targets plain x86-64). Every form is always compiled (the
// portable one is what other targets, arm64 among them, run; the tests hold them all to the same
// answers); VIMO_JSON_PORTABLE_SCAN selects the portable form on any target at build time, and
// VIMO_PORTABLE_SIMD=1 in the environment at run time (shared/base/cpu_features.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shared/base/cpu_features.h"

#if defined(__SSE2__) && !defined(VIMO_JSON_PORTABLE_SCAN)
#include <emmintrin.h>
#define VIMO_JSON_SCAN_SSE2 1
#if defined(VIMO_CPU_FEATURES_X86)
#include <immintrin.h>
#define VIMO_JSON_SCAN_AVX2 1
#endif
#endif

namespace vimo::json {

inline constexpr std::uint64_t kEveryByteHigh = 0x8080808080808080ULL;

// The high bit of a byte of the result is set when a byte of `w` is a quotation mark, a
// backslash or a control byte (below 0x20); a result of 0 means that no byte is. (Only whether
// any bit is set is exact: the bits after the first such byte may be set by borrows.)
inline std::uint64_t string_special_bytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  std::uint64_t control = (w - kOnes * 0x20) & ~w;
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t quote = (q - kOnes) & ~q;
  std::uint64_t b = w ^ (kOnes * '\\');
  std::uint64_t backslash = (b - kOnes) & ~b;
  return (control | quote | backslash) & kEveryByteHigh;
}

// What a scan stops at: a quotation mark, a backslash or a control byte, and with `kSpecialOrHigh`
// also any byte from 0x80 (the bytes of multi-byte characters, which the writer validates).
enum class StopAt : std::uint8_t { kSpecial, kSpecialOrHigh };

template <StopAt kStop>
inline bool is_stop_byte(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || (kStop == StopAt::kSpecialOrHigh && c >= 0x80);
}

// The first byte in [p, end) that the scan stops at, or `end`: eight bytes at a time.
template <StopAt kStop>
inline const char* find_stop_portable(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t hit = string_special_bytes(w);
    if constexpr (kStop == StopAt::kSpecialOrHigh) hit |= w & kEveryByteHigh;
    if (hit != 0) break;
    p += 8;
  }
  while (p < end && !is_stop_byte<kStop>(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The same scan that also copies the bytes it passes over to `d`, which has room for all of
// [p, end): whole steps are stored before they are tested, so bytes after the stop may be written
// too (never beyond that room). Returns the stop; `d` is advanced by the bytes passed over.
template <StopAt kStop>
inline const char* copy_until_stop_portable(const char* p, const char* end, char*& d) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::memcpy(d, &w, 8);
    std::uint64_t hit = string_special_bytes(w);
    if constexpr (kStop == StopAt::kSpecialOrHigh) hit |= w & kEveryByteHigh;
    if (hit != 0) break;
    p += 8;
    d += 8;
  }
  while (p < end && !is_stop_byte<kStop>(static_cast<unsigned char>(*p))) *d++ = *p++;
  return p;
}

#if defined(VIMO_JSON_SCAN_SSE2)
// A bit per byte of the 16 at `v`: set when the scan stops at that byte.
template <StopAt kStop>
inline unsigned stop_mask_sse2(__m128i v) {
  __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  // Unsigned v <= 0x1F: the smaller of v and 0x1F is v itself.
  __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
  if constexpr (kStop == StopAt::kSpecialOrHigh) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
  return mask;
}

template <StopAt kStop>
inline const char* find_stop_sse2(const char* p, const char* end) {
  // Long runs (Base64 payloads) 32 bytes a step.
  while (end - p >= 32) {
    unsigned lo = stop_mask_sse2<kStop>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    unsigned hi = stop_mask_sse2<kStop>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    if ((lo | hi) != 0) return p + __builtin_ctz(lo | (hi << 16));
    p += 32;
  }
  while (end - p >= 16) {
    unsigned mask = stop_mask_sse2<kStop>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  return find_stop_portable<kStop>(p, end);
}

template <StopAt kStop>
inline const char* copy_until_stop_sse2(const char* p, const char* end, char*& d) {
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    unsigned mask = stop_mask_sse2<kStop>(v);
    if (mask != 0) {
      unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      d += k;
      return p + k;
    }
    p += 16;
    d += 16;
  }
  return copy_until_stop_portable<kStop>(p, end, d);
}
#endif

#if defined(VIMO_JSON_SCAN_AVX2)
// Measured against the SSE2 form on its own (bench/fast_paths.cpp, AMD EPYC, GCC 12 -O2, medians
// of 5): finding the end of a run of Base64 text 35 ns against 85 ns at 1 KiB, 8.3 us against
// 18.6 us at 256 KiB; copying it 45 ns against 110 ns and 11.9 us against 36.8 us. At 128 bytes
// 10.4 against 14.6 ns (finding), 10.8 against 19.7 ns (copying); at 64 bytes about even.
//
// A byte for each of the 32 at `v`, its top bit set where the scan stops at that byte.
template <StopAt kStop>
__attribute__((target("avx2"))) inline __m256i stop_bytes_avx2(__m256i v) {
  const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
  const __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
  const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
  __m256i stop = _mm256_or_si256(_mm256_or_si256(quote, backslash), control);
  if constexpr (kStop == StopAt::kSpecialOrHigh) stop = _mm256_or_si256(stop, v);
  return stop;
}

// A bit per byte of the 32 at `v`: set when the scan stops at that byte.
template <StopAt kStop>
__attribute__((target("avx2"))) inline unsigned stop_mask_avx2(__m256i v) {
  return static_cast<unsigned>(_mm256_movemask_epi8(stop_bytes_avx2<kStop>(v)));
}

// Whether the scan stops anywhere in the 128 bytes of the four vectors.
template <StopAt kStop>
__attribute__((target("avx2"))) inline bool stops_in_128_avx2(__m256i a, __m256i b, __m256i c, __m256i e) {
  const __m256i stop = _mm256_or_si256(_mm256_or_si256(stop_bytes_avx2<kStop>(a), stop_bytes_avx2<kStop>(b)),
                                       _mm256_or_si256(stop_bytes_avx2<kStop>(c), stop_bytes_avx2<kStop>(e)));
  return _mm256_movemask_epi8(stop) != 0;
}

// A long run is looked at 128 bytes at a time, with one test for the four vectors; the block
// that holds the stop is then looked at 32 bytes at a time.
template <StopAt kStop>
__attribute__((target("avx2"))) inline const char* find_stop_avx2(const char* p, const char* end) {
  while (end - p >= 128) {
    const auto* v = reinterpret_cast<const __m256i*>(p);
    if (stops_in_128_avx2<kStop>(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1), _mm256_loadu_si256(v + 2),
                                 _mm256_loadu_si256(v + 3)))
      break;
    p += 128;
  }
  while (end - p >= 32) {
    const unsigned mask = stop_mask_avx2<kStop>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return find_stop_sse2<kStop>(p, end);
}

template <StopAt kStop>
__attribute__((target("avx2"))) inline const char* copy_until_stop_avx2(const char* p, const char* end, char*& d) {
  while (end - p >= 128) {
    const auto* v = reinterpret_cast<const __m256i*>(p);
    const __m256i a = _mm256_loadu_si256(v);
    const __m256i b = _mm256_loadu_si256(v + 1);
    const __m256i c = _mm256_loadu_si256(v + 2);
    const __m256i e = _mm256_loadu_si256(v + 3);
    if (stops_in_128_avx2<kStop>(a, b, c, e)) break;
    auto* out = reinterpret_cast<__m256i*>(d);
    _mm256_storeu_si256(out, a);
    _mm256_storeu_si256(out + 1, b);
    _mm256_storeu_si256(out + 2, c);
    _mm256_storeu_si256(out + 3, e);
    p += 128;
    d += 128;
  }
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
    const unsigned mask = stop_mask_avx2<kStop>(v);
    if (mask != 0) {
      const auto k = static_cast<unsigned>(__builtin_ctz(mask));
      d += k;
      return p + k;
    }
    p += 32;
    d += 32;
  }
  return copy_until_stop_sse2<kStop>(p, end, d);
}

// Runs shorter than this stay with SSE2, which needs no look at the CPU.
inline constexpr std::ptrdiff_t kAvx2ScanFrom = 64;
#endif

// The forms the engine uses.
template <StopAt kStop>
inline const char* find_stop(const char* p, const char* end) {
#if defined(VIMO_JSON_SCAN_AVX2)
  if (end - p >= kAvx2ScanFrom && cpu_has_avx2()) return find_stop_avx2<kStop>(p, end);
#endif
#if defined(VIMO_JSON_SCAN_SSE2)
  if (!portable_simd_forced()) return find_stop_sse2<kStop>(p, end);
#endif
  return find_stop_portable<kStop>(p, end);
}

template <StopAt kStop>
inline const char* copy_until_stop(const char* p, const char* end, char*& d) {
#if defined(VIMO_JSON_SCAN_AVX2)
  if (end - p >= kAvx2ScanFrom && cpu_has_avx2()) return copy_until_stop_avx2<kStop>(p, end, d);
#endif
#if defined(VIMO_JSON_SCAN_SSE2)
  if (!portable_simd_forced()) return copy_until_stop_sse2<kStop>(p, end, d);
#endif
  return copy_until_stop_portable<kStop>(p, end, d);
}

}  // namespace vimo::json
