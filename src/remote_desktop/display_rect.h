// A display's bounds in global display coordinates.
#pragma once

#include <cstdint>

namespace vimo {

struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

}  // namespace vimo
