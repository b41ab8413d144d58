// The choice among a request's STUN servers. The WebRTC stack gathers through one STUN server
// only, so a list of them is taken entry by entry: each is sent one binding request and given
// `wait` to answer (its name look-up included), and the first that answers is the one the stack
// uses. Blocks for up to `wait` per server: for the blocking pool.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::webrtc {

struct StunAddress {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 3478;
  bool tls = false;  // "stuns:": STUN over TLS, port 5349 unless one is given
  friend bool operator==(const StunAddress&, const StunAddress&) = default;
};

// The host and port of a "stun:" or "stuns:" URL ("stun:host[:port][?query]", "//" allowed after
// the scheme); none for another scheme or a URL without a host or with a bad port.
std::optional<StunAddress> stun_address(std::string_view url);

// One address a server's name stands for, as the system's resolver gives it for datagrams.
struct StunEndpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
  int protocol = 0;
};

// Looks a server's name up; the system's resolver unless a test gives its own. It may take as long
// as it likes: the probe waits for it only within the server's `wait`.
using StunResolver = std::function<std::vector<StunEndpoint>(const StunAddress&)>;
std::vector<StunEndpoint> resolve_stun_address(const StunAddress& address);

// The index of the first URL whose server answers a binding request within `wait`, the servers
// asked one after the other; none when none answers. A "stuns:" server is never asked: the stack
// gathers over UDP only, and STUN over TLS is another transport on another port.
std::optional<std::size_t> first_answering_stun_server(const std::vector<std::string>& urls,
                                                       std::chrono::milliseconds wait,
                                                       const StunResolver& resolve = resolve_stun_address);

}  // namespace vimo::webrtc
