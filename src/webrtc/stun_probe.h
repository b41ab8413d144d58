// The choice among a request's STUN servers. The WebRTC stack gathers through one STUN server
// only, so a list of them is taken entry by entry: each is sent one binding request and given
// `wait` to answer, and the first that answers is the one the stack uses. Blocks (name look-ups
// and the waits): for the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::webrtc {

struct StunAddress {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 3478;
  friend bool operator==(const StunAddress&, const StunAddress&) = default;
};

// The host and port of a "stun:" or "stuns:" URL ("stun:host[:port][?query]", "//" allowed after
// the scheme); none for another scheme or a URL without a host or with a bad port.
std::optional<StunAddress> stun_address(std::string_view url);

// The index of the first URL whose server answers a binding request within `wait`, the servers
// asked one after the other; none when none answers.
std::optional<std::size_t> first_answering_stun_server(const std::vector<std::string>& urls,
                                                       std::chrono::milliseconds wait);

}  // namespace vimo::webrtc
