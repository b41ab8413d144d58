#include "src/config/protected_token.h"

#include <utility>

#include "shared/base/utf8.h"
#include "src/logging/logging.h"

namespace vimo {

AgentError error_from_keychain_error(frameworks::OSStatus status) {
  return AgentError::from_source(frameworks::keychain_status_message(status), {},
                                 std::error_code(status, frameworks::keychain_status_category()));
}

AgentError keychain_error_with_context(frameworks::OSStatus status, std::string_view context) {
  return error_from_keychain_error(status).context(std::string(context));
}

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::protected_token::platform";

using frameworks::errSecItemNotFound;
using frameworks::errSecSuccess;
using frameworks::KeychainItemRef;
using frameworks::KeychainPasswordData;
using frameworks::KeychainStore;
using frameworks::OSStatus;

std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// One look-up of the token's item in the opened keychain.
struct LookUp {
  OSStatus status = errSecSuccess;
  KeychainPasswordData data;
  KeychainItemRef item;
  bool found() const { return status == errSecSuccess; }
  bool missing() const { return status == errSecItemNotFound; }
};

LookUp look_up(KeychainStore& keychain, std::string_view device_id, bool want_data) {
  LookUp l;
  l.status = keychain.find_generic_password(kDeviceTokenService, device_id, want_data ? &l.data : nullptr, &l.item);
  return l;
}

// Adds the item, or replaces the data of the item found, with `data`.
OSStatus put(KeychainStore& keychain, std::string_view device_id, std::span<const unsigned char> data) {
  LookUp l = look_up(keychain, device_id, false);
  if (!l.found()) return keychain.add_generic_password(kDeviceTokenService, device_id, data);
  return keychain.modify_item_data(l.item, data);
}

Status delete_found(KeychainStore& keychain, std::string_view device_id) {
  LookUp l = look_up(keychain, device_id, false);
  if (l.missing()) return {};
  if (!l.found()) return error_from_keychain_error(l.status);
  OSStatus s = keychain.delete_item(l.item);
  if (s != errSecSuccess) return error_fmt("SecKeychainItemDelete failed with OSStatus {}", s);
  return {};
}

}  // namespace

Result<std::unique_ptr<KeychainStore>> open_system_keychain(const std::filesystem::path& path) {
  OSStatus s = frameworks::keychain_set_user_interaction_allowed(false);
  if (s != errSecSuccess) return keychain_error_with_context(s, "disabling keychain user interaction");
  std::unique_ptr<KeychainStore> keychain;
  OSStatus opened = KeychainStore::open(path, keychain);
  // The switch is process-wide; it goes back to allowed whatever the open gave.
  static_cast<void>(frameworks::keychain_set_user_interaction_allowed(true));
  if (opened != errSecSuccess) return keychain_error_with_context(opened, "opening System keychain");
  return keychain;
}

Result<ProtectedToken> store_device_token_in_keychain(std::string_view device_id, std::string_view device_token,
                                                      const std::filesystem::path& keychain_path) {
  VIMO_TRY(auto keychain, open_system_keychain(keychain_path));
  std::optional<SecretBytes> previous;
  {
    LookUp l = look_up(*keychain, device_id, true);
    if (l.found()) {
      auto bytes = l.data.bytes();
      previous.emplace(bytes.begin(), bytes.end());
    } else if (!l.missing()) {
      return error_from_keychain_error(l.status);
    }
  }
  OSStatus s = put(*keychain, device_id, as_bytes(device_token));
  if (s != errSecSuccess) {
    previous.reset();  // wiped by its allocator
    return keychain_error_with_context(s, "storing device token in System keychain");
  }
  return ProtectedToken(std::string(kMacosKeychainScheme),
                        KeychainRollback(std::string(device_id), std::move(previous), keychain_path));
}

Result<SecretString> read_device_token_from_keychain(std::string_view device_id, std::string_view scheme,
                                                     const std::filesystem::path& keychain_path) {
  if (scheme != kMacosKeychainScheme) {
    return error_from_message("unsupported macOS token protection format");
  }
  VIMO_TRY(auto keychain, open_system_keychain(keychain_path));
  LookUp l = look_up(*keychain, device_id, true);
  if (!l.found()) {
    return keychain_error_with_context(l.status, "reading device token from System keychain");
  }
  auto bytes = l.data.bytes();
  if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return AgentError::from_source("invalid utf-8 sequence in keychain data")
        .context("keychain device token is not UTF-8");
  }
  return SecretString(SecretBytes(bytes.begin(), bytes.end()));
}

Status restore_device_token_in_keychain(std::string_view device_id, std::optional<SecretBytes> previous,
                                        const std::filesystem::path& keychain_path) {
  auto opened = open_system_keychain(keychain_path);
  if (!opened.ok()) return std::move(opened).error();  // `previous` is wiped on return
  auto& keychain = **opened;
  if (!previous) return delete_found(keychain, device_id);
  OSStatus s = put(keychain, device_id, *previous);
  previous.reset();
  if (s != errSecSuccess) {
    return keychain_error_with_context(s, "restoring previous device token in System keychain");
  }
  return {};
}

Status delete_device_token_from_keychain(std::string_view device_id, const std::filesystem::path& keychain_path) {
  VIMO_TRY(auto keychain, open_system_keychain(keychain_path));
  return delete_found(*keychain, device_id);
}

// ---- KeychainRollback --------------------------------------------------------------------------

KeychainRollback::KeychainRollback(std::string device_id, std::optional<SecretBytes> previous,
                                   std::filesystem::path keychain)
    : device_id_(std::move(device_id)), previous_(std::move(previous)), keychain_(std::move(keychain)) {}

KeychainRollback::KeychainRollback(KeychainRollback&& other) noexcept
    : device_id_(std::move(other.device_id_)),
      previous_(std::move(other.previous_)),
      committed_(other.committed_),
      keychain_(std::move(other.keychain_)) {
  other.previous_.reset();
  other.committed_ = true;  // the moved-from value owes nothing
}

KeychainRollback& KeychainRollback::operator=(KeychainRollback&& other) noexcept {
  if (this != &other) {
    if (!committed_) static_cast<void>(rollback());
    wipe_previous();
    device_id_ = std::move(other.device_id_);
    previous_ = std::move(other.previous_);
    committed_ = other.committed_;
    keychain_ = std::move(other.keychain_);
    other.previous_.reset();
    other.committed_ = true;
  }
  return *this;
}

KeychainRollback::~KeychainRollback() {
  if (committed_) {
    wipe_previous();
    return;
  }
  Status s = rollback();
  if (!s.ok()) {
    VIMO_ERROR(kLogTarget, "macOS keychain rollback on drop failed", log::dbg("device_id", device_id_),
               log::disp("error", s.error().plain_text()));
  }
}

void KeychainRollback::wipe_previous() { previous_.reset(); }

void KeychainRollback::commit() {
  committed_ = true;
  wipe_previous();
}

Status KeychainRollback::rollback() {
  if (committed_) {
    wipe_previous();
    return {};
  }
  committed_ = true;
  std::optional<SecretBytes> previous = std::move(previous_);
  previous_.reset();
  return restore_device_token_in_keychain(device_id_, std::move(previous), keychain_);
}

// ---- ProtectedToken ----------------------------------------------------------------------------

ProtectedToken::ProtectedToken(std::string scheme, KeychainRollback rollback)
    : scheme_(std::move(scheme)), rollback_(std::move(rollback)) {}

ProtectedToken::~ProtectedToken() {
  if (!finished_ && rollback_) static_cast<void>(rollback_->rollback());
}

void ProtectedToken::commit() {
  if (finished_) return;
  finished_ = true;
  if (rollback_) rollback_->commit();
  rollback_.reset();
}

Status ProtectedToken::rollback() {
  if (finished_) {
    rollback_.reset();
    return {};
  }
  if (!rollback_) return {};
  KeychainRollback taken = std::move(*rollback_);
  rollback_.reset();
  return taken.rollback();
}

}  // namespace vimo
