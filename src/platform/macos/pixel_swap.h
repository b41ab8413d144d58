// The capture's pixel swap from the framework's BGRA to the RGBA of its frames: a vector form
// where the processor has one, and the plain form it must match byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vimo::platform {

// `pixels` 32-bit pixels from B, G, R, A at `in` to R, G, B, A at `out` (alpha unchanged). Any
// alignment; the two ranges must not overlap.
void bgra_to_rgba(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels);
// The same pixel by pixel, for processors without the vector instructions the above uses.
void bgra_to_rgba_plain(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels);
// Whether bgra_to_rgba runs vector instructions on this processor.
bool bgra_to_rgba_is_vectorised();

}  // namespace vimo::platform
