#include "src/config/protected_token.h"

#include <gtest/gtest.h>

#include "src/logging/logging.h"
#include "src/platform/frameworks/keychain_standin.h"

#include "tests/support/config_test_util.h"

namespace vimo {
namespace {

using namespace frameworks;  // NOLINT
namespace standin = frameworks::keychain_standin;
using testing::TempDir;

class ProtectedTokenTest : public ::testing::Test {
 protected:
  std::optional<std::string> item() {
    std::unique_ptr<KeychainStore> store;
    EXPECT_EQ(KeychainStore::open(keychain_, store), errSecSuccess);
    KeychainPasswordData data;
    OSStatus s = store->find_generic_password(kDeviceTokenService, "dev-1", &data, nullptr);
    if (s == errSecItemNotFound) return std::nullopt;
    EXPECT_EQ(s, errSecSuccess);
    return std::string(reinterpret_cast<const char*>(data.bytes().data()), data.bytes().size());
  }
  void put(std::string_view token) {
    auto stored = store_device_token_in_keychain("dev-1", token, keychain_);
    ASSERT_TRUE(stored.ok()) << stored.error().chain_text();
    stored->commit();
  }
  void remove() { ASSERT_TRUE(delete_device_token_from_keychain("dev-1", keychain_).ok()); }

  testing::KeychainControls controls_;
  TempDir dir_;
  std::filesystem::path keychain_ = dir_ / "System.keychain";
};

TEST_F(ProtectedTokenTest, FirstStoreAddsAndRollbackRemovesAgain) {
  auto stored = store_device_token_in_keychain("dev-1", "new", keychain_);
  ASSERT_TRUE(stored.ok()) << stored.error().chain_text();
  EXPECT_EQ(stored->scheme(), "macos-system-keychain-v1");
  EXPECT_FALSE(stored->finished());
  ASSERT_TRUE(stored->pending_rollback().has_value());
  EXPECT_FALSE(stored->pending_rollback()->has_previous());
  EXPECT_EQ(item(), "new");
  EXPECT_TRUE(stored->rollback().ok());
  EXPECT_EQ(item(), std::nullopt);
  EXPECT_TRUE(keychain_user_interaction_allowed());

  // A rollback after the item vanished meanwhile succeeds.
  auto again = store_device_token_in_keychain("dev-1", "new", keychain_);
  ASSERT_TRUE(again.ok());
  remove();
  EXPECT_TRUE(again->rollback().ok());
  EXPECT_EQ(item(), std::nullopt);
}

TEST_F(ProtectedTokenTest, StoreOverExistingRemembersAndRestores) {
  put("old");
  auto stored = store_device_token_in_keychain("dev-1", "new", keychain_);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->pending_rollback()->has_previous());
  EXPECT_EQ(item(), "new");
  EXPECT_TRUE(stored->rollback().ok());
  EXPECT_EQ(item(), "old");

  // Re-added when deleted meanwhile.
  auto next = store_device_token_in_keychain("dev-1", "newer", keychain_);
  ASSERT_TRUE(next.ok());
  remove();
  EXPECT_TRUE(next->rollback().ok());
  EXPECT_EQ(item(), "old");
}

TEST_F(ProtectedTokenTest, CommitKeepsTheNewTokenAndDestructionAfterItTouchesNothing) {
  put("old");
  {
    auto stored = store_device_token_in_keychain("dev-1", "new", keychain_);
    ASSERT_TRUE(stored.ok());
    stored->commit();
    EXPECT_TRUE(stored->finished());
    EXPECT_FALSE(stored->pending_rollback().has_value());
    standin::reset();
  }
  EXPECT_EQ(standin::call_count(standin::Call::Open), 0u);
  EXPECT_EQ(item(), "new");
}

TEST_F(ProtectedTokenTest, DestructionWithoutDecisionRollsBack) {
  put("old");
  { ASSERT_TRUE(store_device_token_in_keychain("dev-1", "new", keychain_).ok()); }
  EXPECT_EQ(item(), "old");
  { KeychainRollback rollback("dev-1", std::nullopt, keychain_); }
  EXPECT_EQ(item(), std::nullopt);
  // A failing restore on drop is logged (never the token) and the program carries on.
  put("kept");
  log::CapturedLog log("info");
  {
    KeychainRollback rollback("dev-1", secret_bytes("old-secret"), keychain_);
    standin::fail_call(standin::Call::Modify, errSecWrPerm);
  }
  EXPECT_EQ(item(), "kept");
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines()[0];
  EXPECT_NE(line.find("ERROR macOS keychain rollback on drop failed"), std::string::npos) << line;
  EXPECT_NE(line.find("device_id=\"dev-1\""), std::string::npos) << line;
  EXPECT_NE(line.find("error=restoring previous device token in System keychain"), std::string::npos) << line;
  EXPECT_EQ(line.find("old-secret"), std::string::npos) << line;

  // A token dropped without a decision rolls back silently, even when that fails.
  {
    auto stored = store_device_token_in_keychain("dev-1", "new", keychain_);
    ASSERT_TRUE(stored.ok());
    standin::fail_call(standin::Call::Modify, errSecWrPerm);
  }
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(ProtectedTokenTest, ReadChecksTheSchemeBeforeTheKeychain) {
  put("tok");
  for (std::string_view scheme : {"macos-system-keychain-v2", "MACOS-SYSTEM-KEYCHAIN-V1", ""}) {
    standin::reset();
    auto r = read_device_token_from_keychain("dev-1", scheme, keychain_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain_text(), "unsupported macOS token protection format");
    EXPECT_EQ(standin::call_count(standin::Call::Open), 0u);
  }
  auto r = read_device_token_from_keychain("dev-1", kMacosKeychainScheme, keychain_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->view(), "tok");
}

TEST_F(ProtectedTokenTest, ReadFailures) {
  auto missing = read_device_token_from_keychain("dev-1", kMacosKeychainScheme, keychain_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().plain_text(), "reading device token from System keychain");
  EXPECT_EQ(missing.error().code().value(), errSecItemNotFound);

  put("\xff\xfe");
  auto bad = read_device_token_from_keychain("dev-1", kMacosKeychainScheme, keychain_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().plain_text(), "keychain device token is not UTF-8");

  put("");
  auto empty = read_device_token_from_keychain("dev-1", kMacosKeychainScheme, keychain_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(ProtectedTokenTest, OpeningFailures) {
  standin::fail_call(standin::Call::SetUserInteractionAllowed, errSecParam);
  auto r = open_system_keychain(keychain_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().plain_text(), "disabling keychain user interaction");
  EXPECT_EQ(standin::call_count(standin::Call::Open), 0u);

  standin::fail_call(standin::Call::Open, errSecNoSuchKeychain);
  auto s = store_device_token_in_keychain("dev-1", "tok", keychain_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().plain_text(), "opening System keychain");
  EXPECT_EQ(s.error().code().value(), errSecNoSuchKeychain);
  EXPECT_TRUE(keychain_user_interaction_allowed());
  EXPECT_EQ(standin::call_count(standin::Call::SetUserInteractionAllowed), 3u);
}

TEST_F(ProtectedTokenTest, StoreFailuresLeaveTheKeychainUnchanged) {
  put("old");
  standin::fail_call(standin::Call::Find, errSecAuthFailed);
  auto lookup = store_device_token_in_keychain("dev-1", "new", keychain_);
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.error().chain_text(), keychain_status_message(errSecAuthFailed));
  EXPECT_EQ(item(), "old");

  standin::fail_call(standin::Call::Modify, errSecWrPerm);
  auto modify = store_device_token_in_keychain("dev-1", "new", keychain_);
  ASSERT_FALSE(modify.ok());
  EXPECT_EQ(modify.error().plain_text(), "storing device token in System keychain");
  EXPECT_EQ(item(), "old");

  remove();
  standin::fail_call(standin::Call::Add, errSecWrPerm);
  auto add = store_device_token_in_keychain("dev-1", "new", keychain_);
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().plain_text(), "storing device token in System keychain");
  EXPECT_EQ(item(), std::nullopt);
}

TEST_F(ProtectedTokenTest, RestoreAndDeleteFailures) {
  put("new");
  standin::fail_call(standin::Call::Modify, errSecWrPerm);
  auto restore = restore_device_token_in_keychain("dev-1", secret_bytes("old"), keychain_);
  ASSERT_FALSE(restore.ok());
  EXPECT_EQ(restore.error().plain_text(), "restoring previous device token in System keychain");

  standin::fail_call(standin::Call::Delete, errSecAuthFailed);
  auto undo = restore_device_token_in_keychain("dev-1", std::nullopt, keychain_);
  ASSERT_FALSE(undo.ok());
  EXPECT_EQ(undo.error().chain_text(), "SecKeychainItemDelete failed with OSStatus -25293");

  standin::fail_call(standin::Call::Delete, errSecAuthFailed);
  auto del = delete_device_token_from_keychain("dev-1", keychain_);
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().chain_text(), "SecKeychainItemDelete failed with OSStatus -25293");

  standin::fail_call(standin::Call::Find, errSecInteractionNotAllowed);
  auto lookup = delete_device_token_from_keychain("dev-1", keychain_);
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.error().code().value(), errSecInteractionNotAllowed);

  EXPECT_TRUE(delete_device_token_from_keychain("dev-1", keychain_).ok());
  EXPECT_EQ(item(), std::nullopt);
  EXPECT_TRUE(delete_device_token_from_keychain("dev-1", keychain_).ok());  // nothing to delete
}

TEST_F(ProtectedTokenTest, RollbackRunsOnce) {
  put("old");
  auto stored = store_device_token_in_keychain("dev-1", "new", keychain_);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->rollback().ok());
  put("later");
  EXPECT_TRUE(stored->rollback().ok());
  stored->commit();
  EXPECT_EQ(item(), "later");
}

TEST(ProtectedToken, KeychainStatusIsTheErrorsSourceAndCode) {
  auto k = keychain_error_with_context(frameworks::errSecItemNotFound, "reading device token from System keychain");
  EXPECT_EQ(k.chain_text(), "reading device token from System keychain: " +
                                frameworks::keychain_status_message(frameworks::errSecItemNotFound));
  EXPECT_EQ(k.code().value(), frameworks::errSecItemNotFound);
}

}  // namespace
}  // namespace vimo
