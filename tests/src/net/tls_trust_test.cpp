#include "src/net/tls_trust.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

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

X509* parse_pem_cert(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// The built-in root at `index` in the compiled-in text (PEM blocks in order).
X509* builtin_root(std::size_t index) {
  std::string_view pem = kBuiltinRootsPem;
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t end = pem.find(kEnd);
    if (end == std::string_view::npos) return nullptr;
    pem.remove_prefix(end + kEnd.size());
  }
  return parse_pem_cert(pem);
}

// Runs the context's peer verification over a presented chain (leaf first) and gives the
// verification error (X509_V_OK when trusted).
int verify_presented(SSL_CTX* native, const std::vector<X509*>& chain) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
  EXPECT_EQ(X509_STORE_CTX_init(ctx, SSL_CTX_get_cert_store(native), chain.front(), untrusted), 1);
  const int verified = verify_peer_chain(ctx);
  const int error = X509_STORE_CTX_get_error(ctx);
  EXPECT_EQ(verified == 1, error == X509_V_OK);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  return error;
}

TEST(ClientContext, VerifiesPeersAgainstTheBuiltInRootsAndTheExtraOnes) {
  auto ctx = make_client_context();
  ASSERT_TRUE(ctx.ok());
  SSL_CTX* native = (*ctx)->native_handle();
  EXPECT_EQ(SSL_CTX_get_verify_mode(native) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);

  // Built-in roots from the start, the middle and the end of the set, each presented as the
  // peer's own certificate: each is an anchor of its own.
  for (std::size_t index : {std::size_t{0}, std::size_t{60}, std::size_t{100}}) {
    X509* root = builtin_root(index);
    ASSERT_NE(root, nullptr) << index;
    EXPECT_EQ(verify_presented(native, {root}), X509_V_OK) << "built-in root " << index;
    X509_free(root);
  }

  // A leaf of an authority that is not trusted, with and without that authority's intermediate.
  const TestCa intermediate = shared_ca().issue_intermediate();
  X509* leaf = parse_pem_cert(intermediate.issue_server().cert_pem);
  X509* middle = parse_pem_cert(intermediate.cert_pem());
  X509* self_signed = parse_pem_cert(testing::self_signed_server().cert_pem);
  EXPECT_EQ(verify_presented(native, {leaf}), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verify_presented(native, {leaf, middle}), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verify_presented(native, {self_signed}), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);

  // The same chains once the authority is an extra one: the leaf needs its intermediate.
  auto with_extra = make_client_context({shared_ca().identity().cert_der()});
  ASSERT_TRUE(with_extra.ok());
  SSL_CTX* extra = (*with_extra)->native_handle();
  EXPECT_EQ(verify_presented(extra, {leaf, middle}), X509_V_OK);
  EXPECT_EQ(verify_presented(extra, {leaf}), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  X509* root = builtin_root(0);
  EXPECT_EQ(verify_presented(extra, {root}), X509_V_OK);
  X509_free(root);
  X509_free(leaf);
  X509_free(middle);
  X509_free(self_signed);
}

}  // namespace
}  // namespace vimo::tls
