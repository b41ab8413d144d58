#include "src/net/tls_trust.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace vimo::tls {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCa;
using testing::write_file;

const TestCa& shared_ca() {
  static const TestCa ca = TestCa::create();
  return ca;
}

TEST(ReadPemCertificates, KeepsCertificateBlocksInOrderAndSkipsTheRest) {
  const auto a = TestCa::create("A");
  const auto b = TestCa::create("B");
  std::string crlf = a.cert_pem();
  for (std::size_t i = 0; (i = crlf.find('\n', i)) != std::string::npos; i += 2) crlf.insert(i, "\r");
  struct Case {
    const char* name;
    std::string pem;
    std::vector<DerCertificate> want;
  };
  const Case cases[] = {
      {"cert then key", a.cert_pem() + a.identity().key_pem, {a.identity().cert_der()}},
      {"two certs",
       "leading text\n" + b.cert_pem() + "between\n" + a.cert_pem(),
       {b.identity().cert_der(), a.identity().cert_der()}},
      {"crlf line ends", crlf, {a.identity().cert_der()}},
      {"only a key", a.identity().key_pem, {}},
      {"plain text", "hello\nworld\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    auto got = read_pem_certificates(c.pem);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().chain_text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ReadPemCertificates, RefusesMalformedBlocks) {
  const std::string pem = shared_ca().cert_pem();
  const std::string cut = pem.substr(0, pem.find("-----END"));
  std::string bad = pem;
  bad[pem.find('\n') + 5] = '*';
  const std::string bad_key = "-----BEGIN PRIVATE KEY-----\nnot base64!\n-----END PRIVATE KEY-----\n" + pem;
  EXPECT_EQ(read_pem_certificates(cut).error().chain_text(), "section end \"-----END CERTIFICATE-----\" missing");
  EXPECT_EQ(read_pem_certificates(bad).error().chain_text(), "invalid base64 in PEM section \"CERTIFICATE\"");
  EXPECT_FALSE(read_pem_certificates(bad_key).ok());
}

TEST(LoadExtraCa, FileErrorsCarryTheirTexts) {
  TempDir dir;
  const auto& ca = shared_ca();
  write_file(dir / "key.pem", ca.identity().key_pem);
  write_file(dir / "cut.pem", ca.cert_pem().substr(0, 100));
  // A FIFO nobody writes to is refused at once rather than waited on; so is a file past the cap.
  ASSERT_EQ(::mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
  write_file(dir / "huge.pem", std::string(4 * 1024 * 1024 + 1, 'x'));
  struct Case {
    std::filesystem::path path;
    std::string chain;
  };
  const Case cases[] = {
      {dir / "missing.pem",
       "reading VIMO_EXTRA_CA_CERT " + (dir / "missing.pem").string() + ": No such file or directory (os error 2)"},
      {"", "reading VIMO_EXTRA_CA_CERT : No such file or directory (os error 2)"},
      {dir.path(), "reading VIMO_EXTRA_CA_CERT " + dir.path().string() + ": Is a directory (os error 21)"},
      {dir / "fifo.pem",
       "reading VIMO_EXTRA_CA_CERT " + (dir / "fifo.pem").string() + ": Invalid argument (os error 22)"},
      {dir / "huge.pem",
       "reading VIMO_EXTRA_CA_CERT " + (dir / "huge.pem").string() + ": File too large (os error 27)"},
      {dir / "key.pem", "extra CA PEM contains no certificates"},
      {dir / "cut.pem", "parsing extra CA certificate PEM: section end \"-----END CERTIFICATE-----\" missing"},
  };
  for (const auto& c : cases) {
    auto got = load_extra_ca_file(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().chain_text(), c.chain);
  }
  // The empty path names nothing: the text ends in the space before it.
  EXPECT_EQ(load_extra_ca_file("").error().plain_text(), "reading VIMO_EXTRA_CA_CERT ");
  // Bytes of the path that are not UTF-8 are shown as U+FFFD.
  EXPECT_EQ(load_extra_ca_file(dir / "caf\xE9.pem").error().plain_text(),
            "reading VIMO_EXTRA_CA_CERT " + (dir / "caf\xEF\xBF\xBD.pem").string());
}

TEST(LoadExtraCa, TheVariableNamesTheFileEachTime) {
  TempDir dir;
  {
    ScopedEnv env(kExtraCaEnvVar, std::nullopt);
    auto none = load_extra_ca_pem();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    auto ws = build_ws_tls_config();
    ASSERT_TRUE(ws.ok());
    EXPECT_FALSE(ws->has_value());
  }
  ScopedEnv env(kExtraCaEnvVar, (dir / "ca.pem").string());
  EXPECT_FALSE(load_extra_ca_pem().ok());
  EXPECT_FALSE(build_ws_tls_config().ok());
  EXPECT_FALSE(server_connection_context().ok());  // never falls back to the built-in roots alone
  const auto a = TestCa::create("A");
  write_file(dir / "ca.pem", a.cert_pem());
  auto one = load_extra_ca_pem();
  ASSERT_TRUE(one.ok());
  ASSERT_EQ((*one)->size(), 1u);
  // A changed file is read anew.
  write_file(dir / "ca.pem", a.cert_pem() + TestCa::create("B").cert_pem());
  EXPECT_EQ((*load_extra_ca_pem())->size(), 2u);
  auto ws = build_ws_tls_config();
  ASSERT_TRUE(ws.ok()) << ws.error().chain_text();
  EXPECT_TRUE(ws->has_value());
}

TEST(ClientContext, RefusesAnExtraBlockThatIsNotACertificate) {
  TempDir dir;
  write_file(dir / "ca.pem", "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n");
  ScopedEnv env(kExtraCaEnvVar, (dir / "ca.pem").string());
  auto ws = build_ws_tls_config();
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().plain_text(), "adding extra CA certificate");
  EXPECT_GT(ws.error().chain().size(), 1u);
}

TEST(ClientContext, TrustsTheBuiltInRootsAndVerifiesPeers) {
  auto ctx = make_client_context();
  ASSERT_TRUE(ctx.ok());
  SSL_CTX* native = (*ctx)->native_handle();
  EXPECT_EQ(SSL_CTX_get_verify_mode(native) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(native));
  EXPECT_GT(sk_X509_OBJECT_num(objects), 100);
}

}  // namespace
}  // namespace vimo::tls
