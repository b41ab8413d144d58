#include "src/base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <openssl/evp.h>

#include "shared/base/cpu_features.h"

#if defined(VIMO_CPU_FEATURES_X86)
#include <immintrin.h>
#endif

namespace vimo {

namespace {

constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> v{};
  for (auto& x : v) x = kNotInAlphabet;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return v;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

std::uint8_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

// Checks the canonical form and gives the number of padding characters.
Result<std::size_t> check_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return error_fmt("invalid Base64 length {}", text.size());
  if (text.empty()) return std::size_t{0};
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;
  // One pass that only ORs the table values; the position is looked for when a byte is bad.
  std::uint8_t seen = 0;
  for (std::size_t i = 0; i < data_end; ++i) seen |= value_of(text[i]);
  for (std::size_t i = 0; seen == kNotInAlphabet && i < data_end; ++i) {
    if (value_of(text[i]) == kNotInAlphabet) {
      if (text[i] == '=') return error_from_message("invalid Base64 padding");
      return error_fmt("invalid Base64 character at offset {}", i);
    }
  }
  // The last data character may carry only bits that belong to a decoded byte.
  if (padding > 0) {
    const std::uint8_t last = value_of(text[data_end - 1]);
    const std::uint8_t unused_bits = padding == 2 ? 0x0F : 0x03;
    if ((last & unused_bits) != 0) return error_from_message("invalid Base64 trailing bits");
  }
  return padding;
}

#if defined(VIMO_CPU_FEATURES_X86)
#define VIMO_BASE64_AVX2 1

// Encodes blocks of 24 bytes into 32 characters with AVX2 while at least 28 bytes remain (each
// 128-bit half loads 16 bytes, of which it uses 12). Gives the number of bytes encoded, a multiple
// of 24; the characters are those of the scalar encoder. The splitting into six-bit values and
// their mapping to the alphabet are the usual vector Base64 ones.
__attribute__((target("avx2"))) std::size_t encode_blocks_avx2(const unsigned char* in, std::size_t size,
                                                               unsigned char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7,
                                          6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t done = 0;
  for (; size - done >= 28; done += 24, in += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
    __m256i bytes = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    // Each 32-bit word holds one group's three bytes; its four six-bit values go to its four bytes.
    const __m256i first_third =
        _mm256_mulhi_epu16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i second_fourth =
        _mm256_mullo_epi16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(first_third, second_fourth);
    // The range of each value (A-Z, a-z, 0-9, '+', '/') picks the offset that makes its character.
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
  }
  return done;
}
#endif

}  // namespace

void base64_encode_into(std::string& out, std::string_view bytes) {
  std::size_t at = out.size();
  out.resize(at + base64_encoded_size(bytes.size()) + 1);  // room for the NUL the encoder writes
#ifdef VIMO_BASE64_AVX2
  if (cpu_has_avx2()) {
    const std::size_t n = encode_blocks_avx2(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                             reinterpret_cast<unsigned char*>(out.data() + at));
    at += n / 3 * 4;
    bytes.remove_prefix(n);
  }
#endif
  constexpr std::size_t kChunk = 3 * 1024 * 1024;  // whole groups of three, within an int
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kChunk);
    const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
    at += static_cast<std::size_t>(m);
    bytes.remove_prefix(n);
  }
  out.resize(at);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_into(out, bytes);
  return out;
}

Result<std::size_t> base64_decoded_size(std::string_view text) {
  VIMO_TRY(std::size_t padding, check_canonical(text));
  return text.size() / 4 * 3 - padding;
}

namespace {

// One table per place in a group of four: the character's six bits shifted to where they go in
// the group's 24 bits, or a bit above them for a character outside the alphabet.
constexpr std::uint32_t kOutside = 1u << 24;

constexpr std::array<std::uint32_t, 256> make_place(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    t[c] = kValues[c] == kNotInAlphabet ? kOutside : static_cast<std::uint32_t>(kValues[c]) << shift;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> kPlace0 = make_place(18);
constexpr std::array<std::uint32_t, 256> kPlace1 = make_place(12);
constexpr std::array<std::uint32_t, 256> kPlace2 = make_place(6);
constexpr std::array<std::uint32_t, 256> kPlace3 = make_place(0);

inline std::uint32_t group_bits(const unsigned char* in) {
  return kPlace0[in[0]] | kPlace1[in[1]] | kPlace2[in[2]] | kPlace3[in[3]];
}

// Decodes whole groups of four alphabet characters; gives the OR of their group values, in which
// `kOutside` is set when some character was not in the alphabet.
std::uint32_t decode_groups(const unsigned char* in, std::size_t groups, unsigned char* out) {
  std::uint32_t seen = 0;
  std::size_t g = 0;
  for (; g + 2 <= groups; g += 2, in += 8, out += 6) {
    const std::uint32_t a = group_bits(in);
    const std::uint32_t b = group_bits(in + 4);
    seen |= a | b;
    out[0] = static_cast<unsigned char>(a >> 16);
    out[1] = static_cast<unsigned char>(a >> 8);
    out[2] = static_cast<unsigned char>(a);
    out[3] = static_cast<unsigned char>(b >> 16);
    out[4] = static_cast<unsigned char>(b >> 8);
    out[5] = static_cast<unsigned char>(b);
  }
  if (g < groups) {
    const std::uint32_t a = group_bits(in);
    seen |= a;
    out[0] = static_cast<unsigned char>(a >> 16);
    out[1] = static_cast<unsigned char>(a >> 8);
    out[2] = static_cast<unsigned char>(a);
  }
  return seen;
}

#ifdef VIMO_BASE64_AVX2
// Decodes blocks of 32 characters (eight groups) at a time with AVX2 while at least `groups`
// eleven remain, so that each 32-byte store stays inside the output (24 bytes decoded, 8 of room
// that the next groups overwrite). Gives the number of groups decoded; sets `bad` and stops at a
// block holding a character outside the alphabet. The classification, per character by its two
// nibbles, and the packing are the usual vector Base64 ones.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in, std::size_t groups,
                                                               unsigned char* out, bool& bad) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                            -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack_bytes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                              10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t done = 0;
  for (; groups - done >= 11; done += 8, in += 32, out += 24) {
    __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(text, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) {
      bad = true;
      break;
    }
    const __m256i eq_2f = _mm256_cmpeq_epi8(text, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    text = _mm256_add_epi8(text, roll);
    const __m256i pairs = _mm256_maddubs_epi16(text, _mm256_set1_epi32(0x01400140));
    __m256i bits = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    bits = _mm256_shuffle_epi8(bits, pack_bytes);
    bits = _mm256_permutevar8x32_epi32(bits, pack_lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bits);
  }
  return done;
}
#endif

}  // namespace

// One pass over the text that decodes and checks at once; the exact error is looked for only when
// the text turns out not to be canonical.
Result<std::size_t> base64_decode_into(std::string_view text, char* out) {
  if (text.size() % 4 != 0) return error_fmt("invalid Base64 length {}", text.size());
  if (text.empty()) return std::size_t{0};
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* to = reinterpret_cast<unsigned char*>(out);
  const std::size_t groups = text.size() / 4 - (padding > 0 ? 1 : 0);
  std::size_t vector_groups = 0;
  bool bad = false;
#ifdef VIMO_BASE64_AVX2
  if (cpu_has_avx2()) vector_groups = decode_blocks_avx2(in, groups, to, bad);
#endif
  std::uint32_t seen =
      bad ? kOutside : decode_groups(in + vector_groups * 4, groups - vector_groups, to + vector_groups * 3);
  if (padding > 0) {
    // The last group, its padding counted as zero bits; those bits must be zero in the text too.
    const unsigned char* last = in + groups * 4;
    std::uint32_t bits = kPlace0[last[0]] | kPlace1[last[1]];
    if (padding == 1) bits |= kPlace2[last[2]];
    const std::uint32_t unused = padding == 2 ? 0xFFFFu : 0xFFu;
    seen |= bits | ((bits & unused) != 0 ? kOutside : 0);
    unsigned char* end = to + groups * 3;
    end[0] = static_cast<unsigned char>(bits >> 16);
    if (padding == 1) end[1] = static_cast<unsigned char>(bits >> 8);
  }
  if ((seen & kOutside) != 0) {
    Result<std::size_t> checked = check_canonical(text);
    if (!checked.ok()) return std::move(checked).error();
    return error_from_message("invalid Base64 padding");  // not reached: the check finds what is wrong
  }
  return text.size() / 4 * 3 - padding;
}

Status base64_decode_append(std::string_view text, std::string& out) {
  const std::size_t before = out.size();
  out.resize(before + text.size() / 4 * 3);
  Result<std::size_t> decoded = base64_decode_into(text, out.data() + before);
  if (!decoded.ok()) {
    out.resize(before);
    return std::move(decoded).error();
  }
  out.resize(before + *decoded);
  return {};
}

Result<std::string> base64_decode(std::string_view text) {
  std::string out;
  VIMO_CHECK(base64_decode_append(text, out));
  return out;
}

}  // namespace vimo
