// Trust of the agent's TLS connections to its management server.
//
// Every connection trusts the public web-PKI roots compiled into the program (Debian's CA bundle
// at build time) and never the host's own trust settings. An administrator whose server uses a
// private certificate authority names a PEM file of extra authorities in VIMO_EXTRA_CA_CERT; those
// are trusted in addition to the built-in roots. The variable and the file are read anew by every
// call, so a changed file takes effect at the next connection attempt.
//
// The chain and the server's host name are always verified: a client context verifies the peer,
// and `set_server_identity` binds each connection to the host it dials (SNI plus the name or IP
// check of the leaf certificate).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "src/base/error.h"

namespace vimo::tls {

// The built-in root set as PEM text, generated from Debian's CA bundle at build time.
extern const std::string_view kBuiltinRootsPem;

inline constexpr const char* kExtraCaEnvVar = "VIMO_EXTRA_CA_CERT";

// One certificate in DER form.
using DerCertificate = std::vector<unsigned char>;

// The certificate blocks of a PEM text in order; blocks of other kinds are skipped and text
// outside blocks is ignored. Fails on a block without its END line or with invalid base64.
// An empty list is a success here; `load_extra_ca_pem` refuses it.
Result<std::vector<DerCertificate>> read_pem_certificates(std::string_view pem);

// The extra certificate authorities of the PEM file at `path` (a non-empty list).
Result<std::vector<DerCertificate>> load_extra_ca_file(const std::filesystem::path& path);

// VIMO_EXTRA_CA_CERT: none when unset; otherwise the certificates of the file it names (set to the
// empty text, it names the empty path, which fails to read).
Result<std::optional<std::vector<DerCertificate>>> load_extra_ca_pem();

using ClientContext = std::shared_ptr<boost::asio::ssl::context>;

// A client TLS context: TLS 1.2 and 1.3, the library's default suites and groups, no client
// certificate, peer verification on, trusting the built-in roots and then `extra` in order. A
// certificate of `extra` that does not parse fails with "adding extra CA certificate".
Result<ClientContext> make_client_context(const std::vector<DerCertificate>& extra = {});

// The peer verification of every client context: adds to the context's store the built-in roots
// that the presented chain names (by subject or issuer), then verifies the chain as the library
// does (X509_verify_cert), with the same result and error.
int verify_peer_chain(X509_STORE_CTX* ctx);

// The WebSocket connection's configuration: none when VIMO_EXTRA_CA_CERT is unset (the client then
// uses `make_client_context()` with the built-in roots alone), else a context that also trusts the
// file's certificates.
Result<std::optional<ClientContext>> build_ws_tls_config();

// The context one server connection uses: `build_ws_tls_config`, or the built-in roots alone when
// it gives none.
Result<ClientContext> server_connection_context();

// Binds one connection, before its handshake, to the host it dials: an IP literal (IPv6 with or
// without brackets) is checked against the certificate's IP addresses and sends no SNI; a name is
// sent as SNI and checked against the certificate's DNS names.
Status set_server_identity(SSL* ssl, std::string_view host);

// The text of the last verification failure of a finished handshake, or empty when it verified.
std::string verify_failure_text(const SSL* ssl);

// The last verification failure of a finished handshake as an error (none when it verified): its
// text, and for a chain that reaches no trusted authority, a cause naming VIMO_EXTRA_CA_CERT as
// the way to trust a private one.
std::optional<AgentError> verify_failure_error(const SSL* ssl);

// How a private certificate authority is trusted, as the cause of an untrusted chain.
inline constexpr std::string_view kExtraCaHint =
    "to trust a private certificate authority, name a PEM file holding its certificate in VIMO_EXTRA_CA_CERT";

// The OpenSSL error queue as one text (emptied), or `fallback` when it holds nothing.
std::string take_openssl_errors(std::string_view fallback);

}  // namespace vimo::tls
