// The part of the Security framework's keychain interface the agent uses: opening a keychain file by
// path, the process-wide user-interaction switch, and finding, adding, changing and deleting generic
// password items. Calls return the framework's OSStatus values; handles release themselves (the
// CFRelease of a keychain or item reference, SecKeychainItemFreeContent of returned password data).
//
// On a Mac this is a thin layer over SecKeychainOpen, SecKeychainSetUserInteractionAllowed,
// SecKeychainFindGenericPassword, SecKeychainAddGenericPassword,
// SecKeychainItemModifyAttributesAndData, SecKeychainItemDelete and SecKeychainItemFreeContent. On
// this host the stand-in keeps the items in a file of its own format at the keychain's path, shared
// with the fake `security` tool of the simulated Mac (the format is described at the head of
// keychain_standin.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "shared/base/secret_string.h"

namespace vimo::frameworks {

using OSStatus = std::int32_t;

// Status values of the Security framework (the framework's own numbers).
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecWrPerm = -61;
inline constexpr OSStatus errSecAllocate = -108;
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecReadOnly = -25292;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecNoSuchKeychain = -25294;
inline constexpr OSStatus errSecInvalidKeychain = -25295;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInvalidItemRef = -25304;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecDecode = -26275;

// The framework's text for a status (what SecCopyErrorMessageString gives).
std::string keychain_status_message(OSStatus status);
// The error category of OSStatus values, so an AgentError can keep the status as its code.
const std::error_category& keychain_status_category() noexcept;

// SecKeychainSetUserInteractionAllowed: a process-wide switch.
OSStatus keychain_set_user_interaction_allowed(bool allowed);
// Its current value (the stand-in's record of it).
bool keychain_user_interaction_allowed();

class KeychainStore;

// A reference to one keychain item (SecKeychainItemRef); released on destruction.
class KeychainItemRef {
 public:
  KeychainItemRef();
  KeychainItemRef(KeychainItemRef&&) noexcept;
  KeychainItemRef& operator=(KeychainItemRef&&) noexcept;
  ~KeychainItemRef();
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  friend class KeychainStore;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Password data handed out by a find (freed with SecKeychainItemFreeContent on destruction; the
// bytes are wiped first).
class KeychainPasswordData {
 public:
  KeychainPasswordData() = default;
  explicit KeychainPasswordData(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  std::span<const unsigned char> bytes() const noexcept { return bytes_; }

 private:
  SecretBytes bytes_;
};

// An opened keychain (SecKeychainRef); released on destruction. Searches look in this keychain only.
class KeychainStore {
 public:
  // SecKeychainOpen by path. On success `out` holds the keychain.
  static OSStatus open(const std::filesystem::path& path, std::unique_ptr<KeychainStore>& out);
  ~KeychainStore();
  KeychainStore(const KeychainStore&) = delete;
  KeychainStore& operator=(const KeychainStore&) = delete;

  // SecKeychainFindGenericPassword with this keychain as the whole search list. On success the
  // password data and the item reference are set (each when asked for).
  OSStatus find_generic_password(std::string_view service, std::string_view account, KeychainPasswordData* data,
                                 KeychainItemRef* item);
  // SecKeychainAddGenericPassword into this keychain, no item reference requested.
  OSStatus add_generic_password(std::string_view service, std::string_view account,
                                std::span<const unsigned char> password);
  // SecKeychainItemModifyAttributesAndData with no attribute list: replaces the password data.
  OSStatus modify_item_data(const KeychainItemRef& item, std::span<const unsigned char> data);
  // SecKeychainItemDelete.
  OSStatus delete_item(const KeychainItemRef& item);

  const std::filesystem::path& path() const noexcept;

 private:
  struct Impl;
  explicit KeychainStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vimo::frameworks
