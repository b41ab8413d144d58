// An SNMP v1/v2c/v3 client for one target over net-snmp's single-session API. The session's UDP
// socket is waited on through Asio, so a request suspends its task (never a thread) and is given up
// at once when the task is cancelled; the session and its secrets go with the client.
//
// Every secret the client holds (the community, the v3 keys, in its own copies and in the
// library's session and user table) is overwritten with zeros before it is released. The
// library's own logging is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "shared/base/secret_string.h"
#include "shared/records/network_discovery.h"
#include "src/base/error.h"
#include "src/base/runtime.h"

namespace vimo::inventory {

using Oid = std::vector<std::uint32_t>;

enum class SnmpAuthProtocol : std::uint8_t { Md5, Sha1, Sha224, Sha256, Sha384, Sha512 };
enum class SnmpPrivProtocol : std::uint8_t { Des, TripleDes, Aes128, Aes192, Aes256 };

// How the client authenticates: a community for v1 and v2c; a user with optional authentication
// and privacy for v3.
struct SnmpAuth {
  SnmpVersion version = SnmpVersion::V2c;
  SecretString community;
  std::string username;
  std::optional<SnmpAuthProtocol> auth_protocol;
  SecretString auth_secret;
  std::optional<SnmpPrivProtocol> privacy_protocol;
  SecretString privacy_secret;
};

struct SnmpClientOptions {
  boost::asio::ip::address target;
  std::uint16_t port = 161;
  std::chrono::milliseconds request_timeout{1000};
  int retries = 1;  // a request that times out is sent once more, at once
  std::uint32_t bulk_repetitions = 16;
};

// One value as the agent sent it: its ASN.1 tag and its content.
struct SnmpValue {
  std::uint8_t type = 0;
  std::vector<unsigned char> bytes;  // octet strings, opaque, NSAP and IP addresses, unknown tags
  std::int64_t integer = 0;          // integers
  std::uint64_t unsigned_value = 0;  // counters, gauges, time ticks, 64-bit counters
  Oid object_id;                     // object identifiers
};

struct VarBind {
  Oid oid;
  SnmpValue value;
};

// The text of an OID ("1.3.6.1.2.1.1.5.0") and back.
std::string oid_text(const Oid& oid);
Oid parse_oid(std::string_view text);

class SnmpClient {
 public:
  // A session towards the target from an ephemeral port of its family's wildcard address. Fails
  // when the library refuses the settings (3DES privacy among them) or the socket cannot be made.
  static Result<std::unique_ptr<SnmpClient>> open(const boost::asio::any_io_executor& ex,
                                                  const SnmpClientOptions& options, const SnmpAuth& auth);
  ~SnmpClient();
  SnmpClient(const SnmpClient&) = delete;
  SnmpClient& operator=(const SnmpClient&) = delete;

  // The objects in one GET request; the answer's bindings in its order. An error status in the
  // answer, no answer after the retry and a v3 security failure are errors.
  Task<Result<std::vector<VarBind>>> get(const std::vector<Oid>& oids);

  // The rows under `column` in increasing OID order (GETNEXT for v1, GETBULK otherwise), at most
  // `limit` of them. OIDs that do not increase are an error.
  Task<Result<std::vector<VarBind>>> walk(const Oid& column, std::size_t limit);

  struct Impl;

 private:
  explicit SnmpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vimo::inventory
