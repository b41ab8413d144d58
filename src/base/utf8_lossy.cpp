#include "src/base/utf8_lossy.h"

#include "shared/base/utf8.h"

namespace vimo {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = utf8_char_length(p, end, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      p += bad;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

}  // namespace vimo
