#include "src/remote_desktop/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <string>
#include <utility>

namespace vimo {

namespace {

std::string tj_error_text(void* handle) {
  const char* text = tjGetErrorStr2(handle);
  return text != nullptr ? std::string(text) : std::string("unknown libturbojpeg error");
}

}  // namespace

Result<JpegEncoder> JpegEncoder::create() {
  void* handle = tjInitCompress();
  if (handle == nullptr) return error_from_message("creating the JPEG compressor: " + tj_error_text(nullptr));
  auto* buffer = tjAlloc(static_cast<int>(kInitialCapacity));
  if (buffer == nullptr) {
    tjDestroy(handle);
    return error_from_message("allocating the JPEG output buffer");
  }
  return JpegEncoder(handle, buffer, kInitialCapacity);
}

JpegEncoder::JpegEncoder(JpegEncoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      buffer_(std::exchange(other.buffer_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)) {}

JpegEncoder& JpegEncoder::operator=(JpegEncoder&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    buffer_ = std::exchange(other.buffer_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

JpegEncoder::~JpegEncoder() { release(); }

void JpegEncoder::release() {
  if (buffer_ != nullptr) tjFree(buffer_);
  if (handle_ != nullptr) tjDestroy(handle_);
  buffer_ = nullptr;
  handle_ = nullptr;
  capacity_ = 0;
}

Result<std::span<const std::uint8_t>> JpegEncoder::encode(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                          std::uint32_t height, int quality) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    return error_fmt("a {}x{} picture cannot be JPEG-encoded", width, height);
  }
  if (rgba.size() < std::size_t{width} * height * 4) {
    return error_fmt("the {}x{} picture has only {} bytes", width, height, rgba.size());
  }
  // The worst case libturbojpeg allows for; the buffer grows to it and never reallocates inside.
  const unsigned long worst = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
  if (worst == static_cast<unsigned long>(-1)) return error_from_message(tj_error_text(handle_));
  if (worst > capacity_) {
    const std::size_t grown = std::max<std::size_t>(worst, capacity_ * 2);
    auto* bigger = tjAlloc(static_cast<int>(grown));
    if (bigger == nullptr) return error_fmt("allocating {} bytes for the JPEG output", grown);
    tjFree(buffer_);
    buffer_ = bigger;
    capacity_ = grown;
  }
  unsigned char* out = buffer_;
  unsigned long size = capacity_;
  // RGBX reads the fourth byte of each pixel as padding: the same picture as dropping alpha first.
  if (tjCompress2(handle_, rgba.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGBX, &out, &size,
                  TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
    return error_from_message(tj_error_text(handle_));
  }
  return std::span<const std::uint8_t>(out, size);
}

int relay_jpeg_quality(std::optional<std::uint8_t> asked) {
  if (!asked) return 80;
  return std::clamp<int>(*asked, 30, 95);
}

}  // namespace vimo
