// Large copies on the connection's data path, made a piece at a time: a text handed to a copying
// layer as a sequence of pieces of at most `piece` bytes each, and a text appended so.
//
// The WebSocket layer copies every outgoing message into its masking room, and a received frame is
// copied out of the read buffer into a string of its own. The C library copies a large block with
// the processor's string-move instruction, which on some processors (an AMD EPYC with glibc 2.36,
// where it was measured) runs about twenty times slower when the destination lies 1 to 31 bytes
// past a multiple of 4 KiB from the source. Whether two buffers lie so is down to where the
// heap put them: with one build every message of a download was copied slowly, with the next none.
// A piece below the size at which the library turns to that instruction is copied by its vector
// loop, as fast at that distance as at any other (bench/copy_distance.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

namespace vimo::net_detail {

// Well below the sizes from which the C library turns to the string-move instruction (on this
// machine somewhat above 2 KiB; at least 2 KiB wherever it uses it).
inline constexpr std::size_t kCopyPieceBytes = 1024;

class PiecedBuffer {
 public:
  // Holds what it points at by value, so that it stays good wherever the sequence is moved.
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = boost::asio::const_buffer;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = value_type;

    const_iterator() = default;
    const_iterator(std::string_view text, std::size_t piece, std::size_t index)
        : text_(text), piece_(piece), index_(index) {}

    value_type operator*() const {
      const std::size_t at = index_ * piece_;
      return {text_.data() + at, std::min(piece_, text_.size() - at)};
    }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator before = *this;
      --index_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

   private:
    std::string_view text_;
    std::size_t piece_ = 1;
    std::size_t index_ = 0;
  };

  // `piece` is at least 1.
  explicit PiecedBuffer(std::string_view text, std::size_t piece = kCopyPieceBytes) : text_(text), piece_(piece) {}

  const_iterator begin() const { return {text_, piece_, 0}; }
  const_iterator end() const { return {text_, piece_, (text_.size() + piece_ - 1) / piece_}; }

 private:
  std::string_view text_;
  std::size_t piece_;
};

// Appends `text` to `out` a piece at a time.
inline void append_pieced(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (std::size_t at = 0; at < text.size(); at += kCopyPieceBytes) out.append(text.substr(at, kCopyPieceBytes));
}

}  // namespace vimo::net_detail
