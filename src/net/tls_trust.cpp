#include "src/net/tls_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "src/base/trusted_file.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8_lossy.h"

namespace vimo::tls {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64: groups of four, '=' only as the padding of the last group.
bool decode_base64(std::string_view text, std::vector<unsigned char>& out) {
  if (text.size() % 4 != 0) return false;
  out.clear();
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        if (!last || k < 2) return false;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return false;
    }
    unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<unsigned char>(triple >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(triple >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(triple));
  }
  return true;
}

bool is_certificate_label(std::string_view label) { return label == "CERTIFICATE" || label == "X509 CERTIFICATE"; }

// Where each built-in root sits in the compiled-in text, by the hash of its subject. A root is
// parsed only when a peer's chain names it (see `verify_peer_chain`): parsed, the whole set takes
// close to a megabyte that the process would hold for its life, for the one or two roots a
// connection uses.
struct BuiltinRoot {
  unsigned long subject_hash = 0;
  std::size_t begin = 0;
  std::size_t size = 0;
};

unsigned long subject_hash(const X509_NAME* name) { return X509_NAME_hash_ex(name, nullptr, nullptr, nullptr); }

// Read once (the compiled-in text never changes), one certificate at a time.
const std::vector<BuiltinRoot>& builtin_root_index() {
  static const std::vector<BuiltinRoot> index = [] {
    std::vector<BuiltinRoot> roots;
    BIO* bio = BIO_new_mem_buf(kBuiltinRootsPem.data(), static_cast<int>(kBuiltinRootsPem.size()));
    std::size_t begin = 0;
    while (X509* parsed = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509Ptr cert(parsed);
      char* rest = nullptr;
      const long left = BIO_get_mem_data(bio, &rest);
      const std::size_t end = kBuiltinRootsPem.size() - static_cast<std::size_t>(left);
      roots.push_back(BuiltinRoot{subject_hash(X509_get_subject_name(cert.get())), begin, end - begin});
      begin = end;
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the text leaves a "no start line" entry behind
    std::stable_sort(roots.begin(), roots.end(),
                     [](const BuiltinRoot& a, const BuiltinRoot& b) { return a.subject_hash < b.subject_hash; });
    return roots;
  }();
  return index;
}

// Adds to the store every built-in root whose subject has the hash (a hash shared by another name
// only adds a root that the chain does not use); gives the number added.
int add_builtin_roots_named(X509_STORE* store, unsigned long hash) {
  const auto& index = builtin_root_index();
  auto it = std::lower_bound(index.begin(), index.end(), hash,
                             [](const BuiltinRoot& r, unsigned long h) { return r.subject_hash < h; });
  int added = 0;
  for (; it != index.end() && it->subject_hash == hash; ++it) {
    const std::string_view text = kBuiltinRootsPem.substr(it->begin, it->size);
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!cert) continue;
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  ERR_clear_error();  // a root already in the store
  return added;
}

// Bytes of the path that are not UTF-8 are shown as U+FFFD.
std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// The most an extra CA file may hold: far more than any bundle of certificates.
constexpr std::size_t kExtraCaFileLimit = 4 * 1024 * 1024;

// Opens the file without waiting (a FIFO there would otherwise block the connection attempt until
// something writes to it). As root, only a file that root alone can have put there is trusted:
// the file and every directory above it owned by root and not writable by group or others.
Result<UniqueFd> open_extra_ca_file(const std::filesystem::path& path) {
  if (::geteuid() == 0) return open_root_trusted_file(path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return AgentError::from_errno(errno);
  return fd;
}

// Reads the whole file; 0 or the errno of the failure. Anything but a regular file gives EINVAL
// (a directory EISDIR), a file larger than the limit EFBIG.
int read_whole_file(const UniqueFd& fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (static_cast<std::uint64_t>(st.st_size) > kExtraCaFileLimit) return EFBIG;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      // A file that grows while it is read is cut off at the limit.
      if (out.size() > kExtraCaFileLimit) return EFBIG;
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

}  // namespace

std::string take_openssl_errors(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

Result<std::vector<DerCertificate>> read_pem_certificates(std::string_view pem) {
  std::vector<DerCertificate> certs;
  std::size_t pos = 0;
  auto next_line = [&](std::string_view& line) {
    if (pos >= pem.size()) return false;
    std::size_t end = pem.find('\n', pos);
    if (end == std::string_view::npos) end = pem.size();
    line = trim_line_end(pem.substr(pos, end - pos));
    pos = end + 1;
    return true;
  };
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::string_view line;
  while (next_line(line)) {
    if (!line.starts_with(kBegin) || !line.ends_with(kDashes) || line.size() < kBegin.size() + kDashes.size()) {
      continue;  // text outside blocks
    }
    std::string label(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
    const std::string end_line = "-----END " + label + "-----";
    std::string content;
    bool ended = false;
    while (next_line(line)) {
      if (line == end_line) {
        ended = true;
        break;
      }
      if (line.find(':') != std::string_view::npos) continue;  // encapsulated header line
      for (char c : line) {
        if (c != ' ' && c != '\t') content += c;
      }
    }
    if (!ended) return error_fmt("section end \"{}\" missing", end_line);
    DerCertificate der;
    if (!decode_base64(content, der)) return error_fmt("invalid base64 in PEM section \"{}\"", label);
    if (is_certificate_label(label)) certs.push_back(std::move(der));
  }
  return certs;
}

Result<std::vector<DerCertificate>> load_extra_ca_file(const std::filesystem::path& path) {
  auto reading = [&] { return fmt::format("reading {} {}", kExtraCaEnvVar, path_text(path)); };
  auto fd = open_extra_ca_file(path);
  if (!fd.ok()) return std::move(fd).error().context(reading());
  std::string text;
  if (int err = read_whole_file(*fd, text); err != 0) return AgentError::from_errno(err).context(reading());
  auto certs = read_pem_certificates(text);
  if (!certs.ok()) return std::move(certs).error().context("parsing extra CA certificate PEM");
  if (certs->empty()) return error_from_message("extra CA PEM contains no certificates");
  return certs;
}

Result<std::optional<std::vector<DerCertificate>>> load_extra_ca_pem() {
  const char* value = std::getenv(kExtraCaEnvVar);
  if (value == nullptr) return std::optional<std::vector<DerCertificate>>();
  VIMO_TRY(auto certs, load_extra_ca_file(std::filesystem::path(value)));
  return std::optional<std::vector<DerCertificate>>(std::move(certs));
}

Result<ClientContext> make_client_context(const std::vector<DerCertificate>& extra) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return AgentError::from_source("configuring TLS versions", {take_openssl_errors("unsupported protocol version")});
  }
  // What the server sends may hold secrets (SNMP communities, keys): none of it is left behind in
  // the library's record buffers once it has been read.
  SSL_CTX_set_options(native, SSL_OP_CLEANSE_PLAINTEXT);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  // Every certificate in the store is an anchor of its own, whether self-signed or not.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // The built-in roots join the store as the peers' chains name them.
  SSL_CTX_set_cert_verify_callback(
      native, [](X509_STORE_CTX* ctx, void*) { return verify_peer_chain(ctx); }, nullptr);
  for (const auto& der : extra) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
      auto text = take_openssl_errors("trailing bytes after the certificate");
      return AgentError::from_source(std::move(text)).context("adding extra CA certificate");
    }
    if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();  // already trusted
  }
  return ctx;
}

int verify_peer_chain(X509_STORE_CTX* ctx) {
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  // The names a trust anchor of this chain can have: a presented certificate's own subject (an
  // anchor the peer sent itself) and its issuer, then, for the roots added, their issuers (a root
  // signed by another root), a few steps at most.
  std::vector<const X509*> named;
  if (const X509* leaf = X509_STORE_CTX_get0_cert(ctx)) named.push_back(leaf);
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; i < sk_X509_num(untrusted); ++i) named.push_back(sk_X509_value(untrusted, i));
  std::vector<unsigned long> hashes;
  for (const X509* cert : named) {
    hashes.push_back(subject_hash(X509_get_subject_name(cert)));
    hashes.push_back(subject_hash(X509_get_issuer_name(cert)));
  }
  std::vector<unsigned long> done;
  constexpr int kRootSteps = 4;
  for (int step = 0; step < kRootSteps && !hashes.empty(); ++step) {
    std::vector<unsigned long> next;
    for (unsigned long hash : hashes) {
      if (std::find(done.begin(), done.end(), hash) != done.end()) continue;
      done.push_back(hash);
      if (add_builtin_roots_named(store, hash) == 0) continue;
      // The issuers of the roots just added.
      STACK_OF(X509)* in_store = X509_STORE_get1_all_certs(store);
      for (int i = 0; i < sk_X509_num(in_store); ++i) {
        X509* root = sk_X509_value(in_store, i);
        if (subject_hash(X509_get_subject_name(root)) == hash) {
          next.push_back(subject_hash(X509_get_issuer_name(root)));
        }
      }
      sk_X509_pop_free(in_store, X509_free);
    }
    hashes = std::move(next);
  }
  return X509_verify_cert(ctx);
}

Result<std::optional<ClientContext>> build_ws_tls_config() {
  VIMO_TRY(auto extra, load_extra_ca_pem());
  if (!extra) return std::optional<ClientContext>();
  VIMO_TRY(auto ctx, make_client_context(*extra));
  return std::optional<ClientContext>(std::move(ctx));
}

Result<ClientContext> server_connection_context() {
  VIMO_TRY(auto configured, build_ws_tls_config());
  if (configured) return std::move(*configured);
  return make_client_context();
}

Status set_server_identity(SSL* ssl, std::string_view host) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return error_from_message("server host name is empty");
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(name, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1) {
      return error_fmt("setting expected server address {}: {}", name, take_openssl_errors("rejected"));
    }
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return error_fmt("setting expected server name {}: {}", name, take_openssl_errors("rejected"));
  }
  return {};
}

std::string verify_failure_text(const SSL* ssl) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

std::optional<AgentError> verify_failure_error(const SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return std::nullopt;
  std::string text = X509_verify_cert_error_string(result);
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return AgentError::from_source(std::move(text), {std::string(kExtraCaHint)});
    default:
      return AgentError::from_source(std::move(text));
  }
}

}  // namespace vimo::tls
