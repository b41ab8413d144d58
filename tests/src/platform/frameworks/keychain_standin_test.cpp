#include "src/platform/frameworks/keychain_standin.h"

#include <gtest/gtest.h>

#include "tests/support/config_test_util.h"
#include "tests/support/process.h"

namespace vimo::frameworks {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file_mode;
namespace standin = keychain_standin;

std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string text(const KeychainPasswordData& d) {
  return std::string(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size());
}

class KeychainStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "System.keychain";
    ASSERT_EQ(KeychainStore::open(path_, store_), errSecSuccess);
  }
  testing::KeychainControls controls_;
  TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<KeychainStore> store_;
};

TEST_F(KeychainStandin, ItemLifecycleWithFrameworkStatuses) {
  EXPECT_EQ(store_->find_generic_password("svc", "acct", nullptr, nullptr), errSecItemNotFound);
  EXPECT_EQ(store_->add_generic_password("svc", "acct", bytes("one")), errSecSuccess);
  EXPECT_EQ(store_->add_generic_password("svc", "acct", bytes("two")), errSecDuplicateItem);
  EXPECT_EQ(testing::mode_of(path_), 0600u);

  KeychainPasswordData data;
  KeychainItemRef item;
  ASSERT_EQ(store_->find_generic_password("svc", "acct", &data, &item), errSecSuccess);
  EXPECT_EQ(text(data), "one");
  EXPECT_EQ(store_->modify_item_data(item, bytes("")), errSecSuccess);
  ASSERT_EQ(store_->find_generic_password("svc", "acct", &data, nullptr), errSecSuccess);
  EXPECT_EQ(text(data), "");
  EXPECT_EQ(store_->delete_item(item), errSecSuccess);
  EXPECT_EQ(store_->delete_item(item), errSecInvalidItemRef);
  EXPECT_EQ(store_->modify_item_data(item, bytes("x")), errSecInvalidItemRef);
  EXPECT_EQ(store_->find_generic_password("svc", "acct", nullptr, nullptr), errSecItemNotFound);
}

TEST_F(KeychainStandin, LinesOfOtherKindsSurviveRewritesInOrder) {
  const std::string identity =
      R"({"kind":"identity","name":"Vimo RMM Local Code Signing","sha1":"AB12","extra":[1,{"a":null}]})";
  const std::string cert = R"({ "kind" : "certificate", "pem" : "-----BEGIN\nx" })";
  write_file_mode(path_, identity + "\n" + cert + "\n");
  ASSERT_EQ(store_->add_generic_password("svc", "a\"b\n\\c", bytes("p\x01w")), errSecSuccess);
  std::string expected =
      identity + "\n" + cert + "\n" +
      R"({"kind":"generic_password","service":"svc","account":"a\"b\n\\c","password_hex":"700177"})" + "\n";
  EXPECT_EQ(read_file(path_), expected);
  KeychainItemRef item;
  ASSERT_EQ(store_->find_generic_password("svc", "a\"b\n\\c", nullptr, &item), errSecSuccess);
  ASSERT_EQ(store_->delete_item(item), errSecSuccess);
  EXPECT_EQ(read_file(path_), identity + "\n" + cert + "\n");

  // Another tool (Python here) reads every line as JSON.
  ASSERT_EQ(store_->add_generic_password("svc", "é", bytes("x")), errSecSuccess);
  auto r = testing::run_process({"/usr/bin/python3", "-c",
                                 "import json,sys\nfor l in open(sys.argv[1]): print(json.loads(l)['kind'])",
                                 path_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "identity\ncertificate\ngeneric_password\n");
}

TEST_F(KeychainStandin, ForeignGenericPasswordLineIsReadAndRewrittenInItsOwnForm) {
  write_file_mode(path_,
                  " { \"note\" : [1, {\"x\": null}], \"kind\":\"generic_password\", \"service\":\"s\\/v\","
                  " \"account\":\"\\u00e9\\t\", \"password_hex\":\"6B4B\" } \r\n\n");
  KeychainPasswordData data;
  KeychainItemRef item;
  ASSERT_EQ(store_->find_generic_password("s/v", "\xc3\xa9\t", &data, &item), errSecSuccess);
  EXPECT_EQ(text(data), "kK");
  ASSERT_EQ(store_->modify_item_data(item, bytes("kK")), errSecSuccess);
  EXPECT_EQ(read_file(path_),
            "{\"kind\":\"generic_password\",\"service\":\"s/v\",\"account\":\"\xc3\xa9\\t\","
            "\"password_hex\":\"6b4b\"}\n");
}

TEST_F(KeychainStandin, InvalidFileFailsEveryCallAndIsLeftAlone) {
  for (const std::string bad :
       {"not json\n", "{\"name\":\"no kind\"}\n", "{\"kind\":5}\n", "[\"generic_password\",\"s\",\"a\",\"00\"]\n",
        "{\"kind\":\"generic_password\",\"service\":\"s\"}\n",
        "{\"kind\":\"generic_password\",\"service\":\"s\",\"account\":\"a\","
        "\"password_hex\":\"zz\"}\n"}) {
    write_file_mode(path_, bad);
    EXPECT_EQ(store_->find_generic_password("s", "a", nullptr, nullptr), errSecInvalidKeychain) << bad;
    EXPECT_EQ(store_->add_generic_password("s", "a", bytes("x")), errSecInvalidKeychain) << bad;
    EXPECT_EQ(read_file(path_), bad);
  }
}

TEST_F(KeychainStandin, OpenNeedsTheKeychainDirectory) {
  std::unique_ptr<KeychainStore> other;
  EXPECT_EQ(KeychainStore::open(dir_ / "missing" / "System.keychain", other), errSecNoSuchKeychain);
  EXPECT_EQ(other, nullptr);
}

TEST_F(KeychainStandin, InjectedFailuresHitTheChosenCall) {
  standin::fail_call(standin::Call::Find, errSecAuthFailed, 1);
  EXPECT_EQ(store_->find_generic_password("s", "a", nullptr, nullptr), errSecItemNotFound);
  KeychainPasswordData data;
  EXPECT_EQ(store_->find_generic_password("s", "a", &data, nullptr), errSecAuthFailed);
  EXPECT_EQ(store_->find_generic_password("s", "a", nullptr, nullptr), errSecItemNotFound);
  EXPECT_EQ(standin::call_count(standin::Call::Find), 3u);

  standin::fail_call(standin::Call::Add, errSecWrPerm);
  EXPECT_EQ(store_->add_generic_password("s", "a", bytes("x")), errSecWrPerm);
  EXPECT_FALSE(std::filesystem::exists(path_));

  standin::fail_call(standin::Call::Open, errSecNoSuchKeychain);
  std::unique_ptr<KeychainStore> other;
  EXPECT_EQ(KeychainStore::open(path_, other), errSecNoSuchKeychain);
}

TEST(KeychainStatus, MessagesNameTheStatus) {
  EXPECT_EQ(keychain_status_message(errSecItemNotFound),
            "the item could not be found in the keychain (OSStatus -25300)");
  EXPECT_EQ(keychain_status_message(-1234), "OSStatus -1234");
  EXPECT_EQ(std::error_code(errSecDuplicateItem, keychain_status_category()).message(),
            keychain_status_message(errSecDuplicateItem));
}

}  // namespace
}  // namespace vimo::frameworks
