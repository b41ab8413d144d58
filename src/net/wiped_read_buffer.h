// The room frames from the server are read into. What the server sends may hold secrets (SNMP
// communities and keys, lease tokens), so the room is wiped once a frame has been taken out of it,
// and every block it gives back is wiped too (the room grows and shrinks with the frames).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include "shared/base/secret_string.h"

namespace vimo::net_detail {

using WipedReadBuffer = boost::beast::basic_flat_buffer<ZeroingAllocator<char>>;

// Zeroes the bytes the buffer holds and empties it (its room stays for the next frame).
inline void wipe_read_bytes(WipedReadBuffer& buffer) noexcept {
  const auto data = buffer.data();
  secure_zero(data.data(), data.size());
  buffer.clear();
}

}  // namespace vimo::net_detail
