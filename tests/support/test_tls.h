// Certificates made at test time: a private certificate authority and the server certificates it
// issues for loopback servers (127.0.0.1, ::1 and localhost by default). Keys are EC P-256.
//
//   auto ca = TestCa::create();
//   auto server = ca.issue_server();                  // cert + key PEM for 127.0.0.1/localhost
//   auto ctx = server_tls_context(server);            // for a Beast test server
//   write_file(dir / "ca.pem", ca.cert_pem());        // for VIMO_EXTRA_CA_CERT (temp_dir.h)
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace vimo::testing {

// A certificate and its private key, both PEM.
struct TestIdentity {
  std::string cert_pem;
  std::string key_pem;
  // The certificate in DER form.
  std::vector<unsigned char> cert_der() const;
};

struct ServerCertOptions {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1", "::1"};
  // Validity relative to now; a negative `not_after` makes an expired certificate.
  std::chrono::seconds not_before = std::chrono::seconds(-3600);
  std::chrono::seconds not_after = std::chrono::hours(24);
};

class TestCa {
 public:
  // A self-signed CA certificate (basicConstraints CA:TRUE, keyCertSign).
  static TestCa create(const std::string& common_name = "Vimo Test CA");

  const std::string& cert_pem() const { return identity_.cert_pem; }
  const TestIdentity& identity() const { return identity_; }

  // A leaf server certificate signed by this CA.
  TestIdentity issue_server(const ServerCertOptions& options = {}) const;
  // An intermediate CA signed by this CA, itself able to issue.
  TestCa issue_intermediate(const std::string& common_name = "Vimo Test Intermediate") const;

 private:
  struct Keys;
  TestCa(std::shared_ptr<Keys> keys, TestIdentity identity);
  std::shared_ptr<Keys> keys_;
  TestIdentity identity_;
};

// A self-signed leaf for the loopback names, trusted by nobody.
TestIdentity self_signed_server(const ServerCertOptions& options = {});

// A server TLS context presenting `identity` (followed by `chain_pem`, if any, for intermediates).
std::shared_ptr<boost::asio::ssl::context> server_tls_context(const TestIdentity& identity,
                                                              const std::string& chain_pem = {});

}  // namespace vimo::testing
