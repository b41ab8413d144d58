// The pieces of the diagnostic text forms, and the SNMP credential's own form, which never shows a
// secret.
#include "shared/records/text_form.h"

#include <gtest/gtest.h>

#include "shared/records/network_discovery.h"

namespace vimo::rtest {
namespace {

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted_text(out, text);
  return out;
}

TEST(TextForm, QuotedTexts) {
  EXPECT_EQ(quoted("a\"b\\c\td\re\nf"), R"("a\"b\\c\td\re\nf")");
  EXPECT_EQ(quoted(std::string_view("nul\0", 4)), R"("nul\0")");
  EXPECT_EQ(quoted("bell\x07 esc\x1b del\x7f"), R"("bell\u{7} esc\u{1b} del\u{7f}")");
  EXPECT_EQ(quoted("caf\xc3\xa9 'q'"), "\"caf\xc3\xa9 'q'\"");  // é as itself
  EXPECT_EQ(quoted("e\xcc\x81"), R"("e\u{301}")");              // combining acute accent
  EXPECT_EQ(quoted("zw\xe2\x80\x8bsp"), R"("zw\u{200b}sp")");   // zero-width space
  EXPECT_EQ(quoted("nb\xc2\xa0sp"), R"("nb\u{a0}sp")");         // no-break space
  EXPECT_EQ(quoted("bad\xff"), R"("bad\u{fffd}")");
  EXPECT_EQ(quoted("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\"");  // emoji as itself
  EXPECT_EQ(quoted(""), R"("")");
}

TEST(TextForm, NamesAndOptionalTexts) {
  std::string out;
  append_camel_case(out, "remote_desktop_web_codecs_request");
  out.push_back(' ');
  append_camel_case(out, "v2c");
  out.push_back(' ');
  append_enum_text(out, SnmpVersion::V3);
  out.push_back(' ');
  append_optional_text(out, std::nullopt);
  out.push_back(' ');
  append_optional_text(out, std::string("x"));
  EXPECT_EQ(out, R"(RemoteDesktopWebCodecsRequest V2c V3 None Some("x"))");
}

// The credential's text form names no secret, nor whether one is present.
TEST(TextForm, CredentialShowsNoSecret) {
  const std::vector<std::string> secrets = {"community-s3cret", "auth-s3cret", "privacy-s3cret"};
  NetworkDiscoverySnmpCredential credential;
  credential.version = SnmpVersion::V3;
  credential.community = SecretString(secrets[0]);
  credential.username = "user";
  credential.auth_protocol = "SHA";
  credential.auth_secret = SecretString(secrets[1]);
  credential.privacy_protocol = "AES";
  credential.privacy_secret = SecretString(secrets[2]);

  std::string form;
  append_text_form(form, credential);
  for (const auto& secret : secrets) EXPECT_EQ(form.find(secret), std::string::npos) << form;
  EXPECT_EQ(form, R"(NetworkDiscoverySnmpCredential { version: V3, username: Some("user"), security_level: None, )"
                  R"(auth_protocol: Some("SHA"), privacy_protocol: Some("AES"), secrets: "[REDACTED]" })");

  NetworkDiscoverySnmpCredential none = credential;
  drop_secret_string(none.community);
  drop_secret_string(none.auth_secret);
  drop_secret_string(none.privacy_secret);
  std::string none_form;
  append_text_form(none_form, none);
  EXPECT_EQ(none_form, form);
}

}  // namespace
}  // namespace vimo::rtest
