#include "shared/json/string_scan.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vimo::json {
namespace {

// One form of the scan under test: its name, its find and its copying find.
template <StopAt kStop>
struct ScanForm {
  const char* name;
  const char* (*find)(const char*, const char*);
  const char* (*copy)(const char*, const char*, char*&);
  std::size_t longest;                // the texts tried, up to this length
  std::vector<std::size_t> longer{};  // and these lengths
};

// Lengths that cross the 128-byte blocks in which the AVX2 form takes a long run.
const std::vector<std::size_t> kBlockLengths = {129, 257};

template <StopAt kStop>
std::vector<ScanForm<kStop>> scan_forms() {
  std::vector<ScanForm<kStop>> forms = {
      {"portable", &find_stop_portable<kStop>, &copy_until_stop_portable<kStop>, 70},
  };
#if defined(VIMO_JSON_SCAN_SSE2)
  forms.push_back({"sse2", &find_stop_sse2<kStop>, &copy_until_stop_sse2<kStop>, 70});
#endif
#if defined(VIMO_JSON_SCAN_AVX2)
  if (cpu_has_avx2())
    forms.push_back({"avx2", &find_stop_avx2<kStop>, &copy_until_stop_avx2<kStop>, 70, kBlockLengths});
#endif
  // What the engine calls, which picks a form by the run's length: past the length from which it
  // takes the vector steps, by two of them.
  forms.push_back({"chosen", &find_stop<kStop>, &copy_until_stop<kStop>, 100, kBlockLengths});
  return forms;
}

template <StopAt kStop>
bool stops_at(unsigned char c) {
  bool special = c == '"' || c == '\\' || c < 0x20;
  return special || (kStop == StopAt::kSpecialOrHigh && c >= 0x80);
}

// Every byte value at every place of texts long enough to cross the 8-, 16- and 32-byte steps, the
// length from which the 32-byte vector steps are taken and the 128-byte blocks,
// each text and each copy in a heap block of exactly its size (so that a read or a write beyond
// it is caught under AddressSanitizer): the scan stops at the first stop byte or at the end, and the copying scan
// copies exactly the bytes before it.
template <StopAt kStop>
void check_every_byte_at_every_place() {
  for (const auto& form : scan_forms<kStop>()) {
    std::vector<std::size_t> lengths;
    for (std::size_t len = 0; len <= form.longest; ++len) lengths.push_back(len);
    lengths.insert(lengths.end(), form.longer.begin(), form.longer.end());
    for (const std::size_t len : lengths) {
      auto text = std::make_unique<char[]>(len);
      const char* begin = text.get();
      const char* end = begin + len;
      auto out = std::make_unique<char[]>(len);  // exactly the room the copy may use
      for (std::size_t at = 0; at <= len; ++at) {
        for (int b = 0; b < 256; ++b) {
          if (at == len && b > 0) break;  // at == len: the text without the byte, once
          for (std::size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
          if (at < len) text[at] = static_cast<char>(b);
          // A second stop later on must not be taken for the first.
          if (len > at + 3) text[len - 1] = '"';
          const char* expected = begin;
          while (expected < end && !stops_at<kStop>(static_cast<unsigned char>(*expected))) ++expected;

          ASSERT_EQ(form.find(begin, end), expected) << form.name << " len " << len << " at " << at << " byte " << b;
          char* d = out.get();
          ASSERT_EQ(form.copy(begin, end, d), expected) << form.name << " len " << len << " at " << at << " byte " << b;
          ASSERT_EQ(std::string(out.get(), d), std::string(begin, expected)) << form.name;
        }
      }
    }
  }
}

TEST(StringScanTest, ReaderScanStopsAtTheFirstQuoteBackslashOrControlByte) {
  check_every_byte_at_every_place<StopAt::kSpecial>();
}

TEST(StringScanTest, WriterScanAlsoStopsAtTheFirstByteOfAMultiByteCharacter) {
  check_every_byte_at_every_place<StopAt::kSpecialOrHigh>();
}

}  // namespace
}  // namespace vimo::json
