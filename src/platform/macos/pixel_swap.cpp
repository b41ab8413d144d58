#include "src/platform/macos/pixel_swap.h"

#include <bit>
#include <cstring>

#include "shared/base/cpu_features.h"

#if defined(VIMO_CPU_FEATURES_X86)
#include <immintrin.h>
#endif

namespace vimo::platform {
namespace {

#if defined(VIMO_CPU_FEATURES_X86)
// Sixteen pixels at a time: a byte shuffle trades bytes 0 and 2 of every pixel. SSSE3 is not in
// the x86-64 baseline, so the function is built for it on its own and chosen at run time.
__attribute__((target("ssse3"))) void bgra_to_rgba_ssse3(const std::uint8_t* in, std::uint8_t* out,
                                                         std::size_t pixels) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  std::size_t done = 0;
  for (; done + 16 <= pixels; done += 16) {
    const std::uint8_t* from = in + done * 4;
    std::uint8_t* to = out + done * 4;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi8(a, order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), _mm_shuffle_epi8(b, order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32), _mm_shuffle_epi8(c, order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 48), _mm_shuffle_epi8(d, order));
  }
  for (; done + 4 <= pixels; done += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done * 4), _mm_shuffle_epi8(a, order));
  }
  bgra_to_rgba_plain(in + done * 4, out + done * 4, pixels - done);
}

#endif

}  // namespace

void bgra_to_rgba_plain(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
  static_assert(std::endian::native == std::endian::little, "the pixel swap below reads pixels as little-endian words");
  for (std::size_t x = 0; x < pixels; ++x, in += 4, out += 4) {
    // Bytes 0 and 2 trade places (a form compilers vectorise where they can).
    std::uint32_t px;
    std::memcpy(&px, in, 4);
    px = (px & 0xFF00FF00U) | ((px >> 16) & 0xFFU) | ((px & 0xFFU) << 16);
    std::memcpy(out, &px, 4);
  }
}

bool bgra_to_rgba_is_vectorised() {
#if defined(VIMO_CPU_FEATURES_X86)
  return cpu_has_ssse3();
#else
  return false;
#endif
}

void bgra_to_rgba(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
#if defined(VIMO_CPU_FEATURES_X86)
  if (cpu_has_ssse3()) {
    bgra_to_rgba_ssse3(in, out, pixels);
    return;
  }
#endif
  bgra_to_rgba_plain(in, out, pixels);
}

}  // namespace vimo::platform
