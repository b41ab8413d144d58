#include "src/webrtc/stun_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <openssl/rand.h>

#include "src/base/unique_fd.h"

namespace vimo::webrtc {
namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::size_t kHeaderBytes = 20;

using TransactionId = std::array<std::uint8_t, 12>;

// A transaction id from the cryptographic generator, so that no one off the path can guess it and
// answer in the server's place; none when the generator fails.
std::optional<TransactionId> new_transaction_id() {
  TransactionId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) return std::nullopt;
  return id;
}

// The name looked up on a thread of its own, waited for until `end`: a resolver that hangs costs
// only its own thread, which ends when the look-up does.
std::optional<std::vector<StunEndpoint>> resolve_until(const StunResolver& resolve, const StunAddress& address,
                                                       std::chrono::steady_clock::time_point end) {
  auto promise = std::make_shared<std::promise<std::vector<StunEndpoint>>>();
  auto found = promise->get_future();
  try {
    std::thread([promise, resolve, address] {
      try {
        promise->set_value(resolve(address));
      } catch (...) {
        promise->set_value({});
      }
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (found.wait_until(end) != std::future_status::ready) return std::nullopt;
  return found.get();
}

// A binding request (RFC 5389): the header alone, no attributes.
std::array<std::uint8_t, kHeaderBytes> binding_request(const TransactionId& id) {
  std::array<std::uint8_t, kHeaderBytes> out{};
  out[0] = 0x00;
  out[1] = 0x01;  // Binding, class request
  // Length 0 (bytes 2-3).
  out[4] = static_cast<std::uint8_t>(kMagicCookie >> 24);
  out[5] = static_cast<std::uint8_t>(kMagicCookie >> 16);
  out[6] = static_cast<std::uint8_t>(kMagicCookie >> 8);
  out[7] = static_cast<std::uint8_t>(kMagicCookie);
  std::memcpy(out.data() + 8, id.data(), id.size());
  return out;
}

// A binding response of either class (success or error) to our transaction: the server is there.
bool answers(const std::uint8_t* data, std::size_t size, const std::array<std::uint8_t, kHeaderBytes>& request) {
  if (size < kHeaderBytes) return false;
  const bool binding_response = data[0] == 0x01 && (data[1] == 0x01 || data[1] == 0x11);
  return binding_response && std::memcmp(data + 4, request.data() + 4, 16) == 0;
}

bool asks_and_hears(const StunAddress& address, std::chrono::milliseconds wait, const StunResolver& resolve) {
  const auto end = std::chrono::steady_clock::now() + wait;
  const auto found = resolve_until(resolve, address, end);
  if (!found) return false;
  // The first address the system can send to is the one asked.
  for (const StunEndpoint& a : *found) {
    UniqueFd fd(::socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, a.protocol));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0) continue;
    const auto id = new_transaction_id();
    if (!id) return false;
    const auto request = binding_request(*id);
    if (::send(fd.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) continue;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      std::array<std::uint8_t, 1500> reply{};
      const ssize_t n = ::recv(fd.get(), reply.data(), reply.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;  // refused: nobody there
      if (answers(reply.data(), static_cast<std::size_t>(n), request)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<StunEndpoint> resolve_stun_address(const StunAddress& address) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0) return {};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(found, &::freeaddrinfo);
  std::vector<StunEndpoint> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    StunEndpoint e;
    std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
    e.length = a->ai_addrlen;
    e.family = a->ai_family;
    e.protocol = a->ai_protocol;
    out.push_back(e);
  }
  return out;
}

std::optional<StunAddress> stun_address(std::string_view url) {
  std::string_view rest;
  StunAddress out;
  if (url.rfind("stun:", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("stuns:", 0) == 0) {
    rest = url.substr(6);
    out.tls = true;
    out.port = 5349;
  } else {
    return std::nullopt;
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  rest = rest.substr(0, rest.find('?'));
  std::optional<std::string_view> port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(1, close - 1));
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto colon = rest.rfind(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (port) {
    std::uint16_t number = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (port->empty() || ec != std::errc() || end != port->data() + port->size() || number == 0) return std::nullopt;
    out.port = number;
  }
  return out;
}

std::optional<std::size_t> first_answering_stun_server(const std::vector<std::string>& urls,
                                                       std::chrono::milliseconds wait, const StunResolver& resolve) {
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const auto address = stun_address(urls[i]);
    if (address && !address->tls && asks_and_hears(*address, wait, resolve)) return i;
  }
  return std::nullopt;
}

}  // namespace vimo::webrtc
