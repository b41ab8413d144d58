// JPEG encoding of RGBA pictures with libturbojpeg: 4:2:0 chroma, the alpha byte ignored, into one
// output buffer kept across pictures (262,144 bytes at first, grown for a picture that may need
// more).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/base/error.h"

namespace vimo {

class JpegEncoder {
 public:
  static constexpr std::size_t kInitialCapacity = 262144;

  static Result<JpegEncoder> create();
  JpegEncoder(JpegEncoder&& other) noexcept;
  JpegEncoder& operator=(JpegEncoder&& other) noexcept;
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  ~JpegEncoder();

  // Encodes width × height tightly packed RGBA pixels at `quality` (1 to 100). The bytes stay
  // valid until the next call.
  Result<std::span<const std::uint8_t>> encode(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                               std::uint32_t height, int quality);

  std::size_t capacity() const { return capacity_; }

 private:
  JpegEncoder(void* handle, unsigned char* buffer, std::size_t capacity)
      : handle_(handle), buffer_(buffer), capacity_(capacity) {}
  void release();

  void* handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
};

// The quality of a relayed picture: the asked value within 30..95, 80 when none was asked.
int relay_jpeg_quality(std::optional<std::uint8_t> asked);

}  // namespace vimo
