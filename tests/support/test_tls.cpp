#include "tests/support/test_tls.h"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vimo::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("test TLS: " + what + ": " + buf);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

PkeyPtr new_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("generating key");
  return key;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return text;
}

std::string cert_to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_X509(bio, cert) != 1) fail("writing certificate");
  return bio_text(bio);
}

std::string key_to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("writing key");
  return bio_text(bio);
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` as `issuer` (itself when null).
X509Ptr make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                  std::chrono::seconds not_before, std::chrono::seconds not_after) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) == 0) fail("signing certificate");
}

}  // namespace

std::vector<unsigned char> TestIdentity::cert_der() const {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!cert) fail("reading certificate");
  int len = i2d_X509(cert.get(), nullptr);
  std::vector<unsigned char> der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

struct TestCa::Keys {
  PkeyPtr key;
  X509Ptr cert;
};

TestCa::TestCa(std::shared_ptr<Keys> keys, TestIdentity identity)
    : keys_(std::move(keys)), identity_(std::move(identity)) {}

TestCa TestCa::create(const std::string& common_name) {
  auto keys = std::make_shared<Keys>();
  keys->key = new_key();
  keys->cert =
      make_cert(keys->key.get(), common_name, nullptr, nullptr, std::chrono::hours(-1), std::chrono::hours(24 * 30));
  X509* c = keys->cert.get();
  add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(c, c, NID_subject_key_identifier, "hash");
  sign(c, keys->key.get());
  TestIdentity id{cert_to_pem(c), key_to_pem(keys->key.get())};
  return TestCa(std::move(keys), std::move(id));
}

TestCa TestCa::issue_intermediate(const std::string& common_name) const {
  auto keys = std::make_shared<Keys>();
  keys->key = new_key();
  keys->cert = make_cert(keys->key.get(), common_name, keys_->cert.get(), keys_->key.get(), std::chrono::hours(-1),
                         std::chrono::hours(24 * 30));
  X509* c = keys->cert.get();
  add_ext(c, keys_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(c, keys_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(c, keys_->cert.get(), NID_subject_key_identifier, "hash");
  add_ext(c, keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
  sign(c, keys_->key.get());
  TestIdentity id{cert_to_pem(c), key_to_pem(keys->key.get())};
  return TestCa(std::move(keys), std::move(id));
}

namespace {

TestIdentity issue_leaf(const ServerCertOptions& options, X509* issuer, EVP_PKEY* issuer_key) {
  PkeyPtr key = new_key();
  X509Ptr cert = make_cert(key.get(), options.common_name, issuer, issuer_key, options.not_before, options.not_after);
  X509* c = cert.get();
  X509* signer = issuer != nullptr ? issuer : c;
  std::string san;
  for (const auto& d : options.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : options.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c, signer, NID_key_usage, "critical,digitalSignature");
  add_ext(c, signer, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_ext(c, signer, NID_subject_alt_name, san);
  sign(c, issuer_key != nullptr ? issuer_key : key.get());
  return TestIdentity{cert_to_pem(c), key_to_pem(key.get())};
}

}  // namespace

TestIdentity TestCa::issue_server(const ServerCertOptions& options) const {
  return issue_leaf(options, keys_->cert.get(), keys_->key.get());
}

TestIdentity self_signed_server(const ServerCertOptions& options) { return issue_leaf(options, nullptr, nullptr); }

std::shared_ptr<boost::asio::ssl::context> server_tls_context(const TestIdentity& identity,
                                                              const std::string& chain_pem) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  std::string chain = identity.cert_pem + chain_pem;
  ctx->use_certificate_chain(boost::asio::buffer(chain));
  ctx->use_private_key(boost::asio::buffer(identity.key_pem), ssl::context::pem);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

}  // namespace vimo::testing
