// A buffer of bytes for a file's reads and writes, starting on a page boundary.
//
// The kernel copies between its pages and such a buffer at full speed; into a buffer that starts
// 16 bytes past a boundary, which is where the C library puts every large allocation, a file was
// read at a third of the speed on an AMD EPYC, and from one that starts 16 bytes before a boundary
// written at half (the processor's string-move instruction is slow at those distances between
// source and destination; bench/copy_distance.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string_view>

namespace vimo {

class IoBuffer {
 public:
  static constexpr std::size_t kAlignment = 4096;

  IoBuffer() = default;
  // `size` bytes, not initialised.
  explicit IoBuffer(std::size_t size)
      : bytes_(size == 0 ? nullptr : static_cast<char*>(::operator new[](size, std::align_val_t{kAlignment}))),
        size_(size) {}

  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  // The first `n` bytes (at most `size()`).
  std::string_view view(std::size_t n) const { return {bytes_.get(), n < size_ ? n : size_}; }

 private:
  struct Free {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t{kAlignment}); }
  };
  std::unique_ptr<char[], Free> bytes_;
  std::size_t size_ = 0;
};

}  // namespace vimo
