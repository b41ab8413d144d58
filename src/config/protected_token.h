// The device token as a generic-password item of the System keychain: storing it while keeping the
// value it replaces (so a failed configuration save can put the keychain back), reading it, restoring
// the earlier value and deleting it. The token and the kept earlier value are secrets: never logged,
// and wiped over their whole buffers before release.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/secret_string.h"
#include "src/base/error.h"
#include "src/platform/frameworks/keychain.h"

namespace vimo {

inline constexpr std::string_view kSystemKeychainPath = "/Library/Keychains/System.keychain";
inline constexpr std::string_view kDeviceTokenService = "com.vimo.agent.device-token";
// The protection scheme written as `device_token_protected`.
inline constexpr std::string_view kMacosKeychainScheme = "macos-system-keychain-v1";

// Opens the keychain at `path` with user interaction switched off while it opens (and switched back
// on afterwards, whatever the open gave).
Result<std::unique_ptr<frameworks::KeychainStore>> open_system_keychain(
    const std::filesystem::path& path = kSystemKeychainPath);

// What is needed to undo one store: the item's account and the password data it held before (none
// when there was no item). Undone on destruction unless committed or rolled back.
class KeychainRollback {
 public:
  KeychainRollback(std::string device_id, std::optional<SecretBytes> previous,
                   std::filesystem::path keychain = kSystemKeychainPath);
  KeychainRollback(KeychainRollback&& other) noexcept;
  KeychainRollback& operator=(KeychainRollback&& other) noexcept;
  KeychainRollback(const KeychainRollback&) = delete;
  KeychainRollback& operator=(const KeychainRollback&) = delete;
  // Restores the earlier state when neither committed nor rolled back; a failure is logged.
  ~KeychainRollback();

  // Keeps the new token; wipes the earlier value.
  void commit();
  // Puts the earlier value back (or removes the item when there was none), once.
  Status rollback();

  const std::string& device_id() const { return device_id_; }
  bool committed() const { return committed_; }
  bool has_previous() const { return previous_.has_value(); }

 private:
  void wipe_previous();
  std::string device_id_;
  std::optional<SecretBytes> previous_;
  bool committed_ = false;
  std::filesystem::path keychain_;
};

// The result of a successful store: the scheme text for the file, and the rollback owed until the
// token is committed.
class ProtectedToken {
 public:
  ProtectedToken(std::string scheme, KeychainRollback rollback);
  ProtectedToken(ProtectedToken&&) noexcept = default;
  ProtectedToken& operator=(ProtectedToken&&) noexcept = default;
  // Rolls back silently when neither committed nor rolled back.
  ~ProtectedToken();

  const std::string& scheme() const { return scheme_; }
  bool finished() const { return finished_; }
  const std::optional<KeychainRollback>& pending_rollback() const { return rollback_; }

  void commit();
  Status rollback();

 private:
  std::string scheme_;
  std::optional<KeychainRollback> rollback_;
  bool finished_ = false;
};

// Makes the item of `device_id` hold `device_token` (borrowed, not copied).
Result<ProtectedToken> store_device_token_in_keychain(std::string_view device_id, std::string_view device_token,
                                                      const std::filesystem::path& keychain = kSystemKeychainPath);

// The token of `device_id`; `scheme` must be "macos-system-keychain-v1".
Result<SecretString> read_device_token_from_keychain(std::string_view device_id, std::string_view scheme,
                                                     const std::filesystem::path& keychain = kSystemKeychainPath);

// Puts the item back as `previous` describes: its data, or no item when absent. `previous` is wiped.
Status restore_device_token_in_keychain(std::string_view device_id, std::optional<SecretBytes> previous,
                                        const std::filesystem::path& keychain = kSystemKeychainPath);

// Removes the item of `device_id`; no item counts as success.
Status delete_device_token_from_keychain(std::string_view device_id,
                                         const std::filesystem::path& keychain = kSystemKeychainPath);

// A keychain status as an error: the status's message, with the status as its code; and the same
// under a context text.
AgentError error_from_keychain_error(frameworks::OSStatus status);
AgentError keychain_error_with_context(frameworks::OSStatus status, std::string_view context);

}  // namespace vimo
