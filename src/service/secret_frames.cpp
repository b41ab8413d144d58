#include "src/service/secret_frames.h"

#include <array>

namespace vimo {

namespace {

template <class... Ks>
constexpr std::array<bool, sizeof...(Ks)> secret_kinds(const std::variant<Ks...>*) {
  return {holds_secret_v<Ks>...};
}

constexpr auto kSecretKinds = secret_kinds(static_cast<const ServerMessage*>(nullptr));

}  // namespace

bool carries_secrets(const ServerMessage& message) { return kSecretKinds[message.index()]; }

}  // namespace vimo
