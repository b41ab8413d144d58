// Server messages that carry secrets (SNMP communities and keys, lease tokens, typed text, relay
// credentials): the text of their frame is wiped when the last reader of it lets it go, as the
// secret members themselves are.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "shared/base/secret_string.h"
#include "shared/json/describe.h"
#include "shared/messages/server_message.h"

namespace vimo {

namespace secret_frames_detail {

template <class T>
constexpr bool holds_secret();

template <class... Ms>
constexpr bool members_hold_secret(const std::tuple<Ms...>*) {
  return (holds_secret<typename Ms::value_type>() || ...);
}

template <class T>
struct Nested : std::false_type {};
template <class T>
struct Nested<std::optional<T>> : std::bool_constant<holds_secret<T>()> {};
template <class T, class A>
struct Nested<std::vector<T, A>> : std::bool_constant<holds_secret<T>()> {};
template <class K, class V, class C, class A>
struct Nested<std::map<K, V, C, A>> : std::bool_constant<holds_secret<K>() || holds_secret<V>()> {};
template <class... Ts>
struct Nested<std::variant<Ts...>> : std::bool_constant<(holds_secret<Ts>() || ...)> {};

template <class T>
constexpr bool holds_secret() {
  if constexpr (std::is_same_v<T, SecretString> || std::is_same_v<T, SecretBytes>) {
    return true;
  } else if constexpr (json::tables::HasRecordTable<T>) {
    using Members = decltype(json::tables::record_table<T>.members);
    return members_hold_secret(static_cast<const Members*>(nullptr));
  } else {
    return Nested<T>::value;
  }
}

}  // namespace secret_frames_detail

// True when a value of type T can hold a secret text or secret bytes, in any member at any depth.
template <class T>
inline constexpr bool holds_secret_v = secret_frames_detail::holds_secret<T>();

// Whether the kind of `message` carries a secret.
bool carries_secrets(const ServerMessage& message);

// The text of one received frame, shared by the message read from it (which may keep slices of
// it). Marked secret, it is wiped over its whole buffer when released.
struct ReceivedText {
  std::string text;
  bool secret = false;

  explicit ReceivedText(std::string t) : text(std::move(t)) {}
  ReceivedText(const ReceivedText&) = delete;
  ReceivedText& operator=(const ReceivedText&) = delete;
  ~ReceivedText() {
    if (secret) wipe();
  }
  // Zeroes the whole buffer, not only the text in it.
  void wipe() noexcept { secure_zero(text.data(), text.capacity()); }
};

}  // namespace vimo
