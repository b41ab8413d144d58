// Records and enumerations of a network-discovery job: the job as ordered
// ("network_discovery_start": `scope`, `limits`, `snmp_tasks`) and what comes back
// ("network_discovery_progress" `phase`, "network_discovery_result" `observations` and `errors`,
// "network_discovery_complete" `outcome`).
//
// Reading checks only JSON kinds and integer widths, never the ranges or the syntax of the
// values; the discovery run validates them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/secret_string.h"
#include "shared/json/describe.h"
#include "shared/records/secret_json.h"

namespace vimo {

enum class SnmpVersion : std::uint8_t { V1, V2c, V3 };

constexpr auto json_enum(const SnmpVersion*) {
  using namespace json;
  return enumeration("SnmpVersion", wire(SnmpVersion::V1, "v1"), wire(SnmpVersion::V2c, "v2c"),
                     wire(SnmpVersion::V3, "v3"));
}

// The stage a progress report speaks of.
enum class NetworkDiscoveryPhase : std::uint8_t { Validating, HostDetection, Complete };

constexpr auto json_enum(const NetworkDiscoveryPhase*) {
  using namespace json;
  using P = NetworkDiscoveryPhase;
  return enumeration("NetworkDiscoveryPhase", wire(P::Validating, "validating"),
                     wire(P::HostDetection, "host_detection"), wire(P::Complete, "complete"));
}

// How a host was found.
enum class NetworkDiscoverySource : std::uint8_t { NeighborCache, TcpConnect, Icmp, Snmp };

constexpr auto json_enum(const NetworkDiscoverySource*) {
  using namespace json;
  using S = NetworkDiscoverySource;
  return enumeration("NetworkDiscoverySource", wire(S::NeighborCache, "neighbor_cache"),
                     wire(S::TcpConnect, "tcp_connect"), wire(S::Icmp, "icmp"), wire(S::Snmp, "snmp"));
}

// How a job ended; `UnsupportedProtocol`: the job's protocol version is not one the agent speaks.
enum class NetworkDiscoveryOutcome : std::uint8_t { Succeeded, Partial, Failed, Cancelled, UnsupportedProtocol };

constexpr auto json_enum(const NetworkDiscoveryOutcome*) {
  using namespace json;
  using O = NetworkDiscoveryOutcome;
  return enumeration("NetworkDiscoveryOutcome", wire(O::Succeeded, "succeeded"), wire(O::Partial, "partial"),
                     wire(O::Failed, "failed"), wire(O::Cancelled, "cancelled"),
                     wire(O::UnsupportedProtocol, "unsupported_protocol"));
}

// What to scan.
struct NetworkDiscoveryScope {
  std::vector<std::string> cidrs;           // CIDR notation
  std::vector<std::string> excluded_cidrs;  // CIDR notation
  std::vector<std::uint16_t> tcp_ports;
  bool include_neighbor_cache = false;

  friend bool operator==(const NetworkDiscoveryScope&, const NetworkDiscoveryScope&) = default;
};

constexpr auto json_record(const NetworkDiscoveryScope*) {
  using namespace json;
  using S = NetworkDiscoveryScope;
  return record<S>("NetworkDiscoveryScope", required("cidrs", &S::cidrs),
                   defaulted("excluded_cidrs", &S::excluded_cidrs), defaulted("tcp_ports", &S::tcp_ports),
                   defaulted("include_neighbor_cache", &S::include_neighbor_cache));
}

// How much and how fast.
struct NetworkDiscoveryLimits {
  std::uint32_t max_addresses = 0;
  std::uint16_t target_concurrency = 0;
  std::uint64_t connect_timeout_ms = 0;
  std::uint64_t max_runtime_ms = 0;
  std::uint32_t max_chunk_bytes = 0;  // largest written "network_discovery_result" report

  friend bool operator==(const NetworkDiscoveryLimits&, const NetworkDiscoveryLimits&) = default;
};

constexpr auto json_record(const NetworkDiscoveryLimits*) {
  using namespace json;
  using L = NetworkDiscoveryLimits;
  return record<L>("NetworkDiscoveryLimits", required("max_addresses", &L::max_addresses),
                   required("target_concurrency", &L::target_concurrency),
                   required("connect_timeout_ms", &L::connect_timeout_ms),
                   required("max_runtime_ms", &L::max_runtime_ms), required("max_chunk_bytes", &L::max_chunk_bytes));
}

// The SNMP credential of a task. The community string and the two SNMPv3 pass phrases are secret
// strings: written and read like the other members, wiped when released, and never shown in the
// text form, which lists the other members and ends with `secrets: "[REDACTED]"`. Which members
// a version needs is checked by the discovery run, not here.
struct NetworkDiscoverySnmpCredential {
  SnmpVersion version = SnmpVersion::V2c;
  std::optional<SecretString> community;
  std::optional<std::string> username;
  std::optional<std::string> security_level;
  std::optional<std::string> auth_protocol;
  std::optional<SecretString> auth_secret;
  std::optional<std::string> privacy_protocol;
  std::optional<SecretString> privacy_secret;

  NetworkDiscoverySnmpCredential() = default;
  NetworkDiscoverySnmpCredential(const NetworkDiscoverySnmpCredential&) = default;
  NetworkDiscoverySnmpCredential(NetworkDiscoverySnmpCredential&&) = default;
  NetworkDiscoverySnmpCredential& operator=(const NetworkDiscoverySnmpCredential&) = default;
  NetworkDiscoverySnmpCredential& operator=(NetworkDiscoverySnmpCredential&&) = default;
  ~NetworkDiscoverySnmpCredential() {
    drop_secret_string(community);
    drop_secret_string(auth_secret);
    drop_secret_string(privacy_secret);
  }

  friend bool operator==(const NetworkDiscoverySnmpCredential&, const NetworkDiscoverySnmpCredential&) = default;
};

constexpr auto json_record(const NetworkDiscoverySnmpCredential*) {
  using namespace json;
  using C = NetworkDiscoverySnmpCredential;
  constexpr auto null = WhenNone::write_null;
  return record<C>("NetworkDiscoverySnmpCredential", required("version", &C::version),
                   optional_defaulted("community", &C::community, null),
                   optional_defaulted("username", &C::username, null),
                   optional_defaulted("security_level", &C::security_level, null),
                   optional_defaulted("auth_protocol", &C::auth_protocol, null),
                   optional_defaulted("auth_secret", &C::auth_secret, null),
                   optional_defaulted("privacy_protocol", &C::privacy_protocol, null),
                   optional_defaulted("privacy_secret", &C::privacy_secret, null));
}

// The text form: `NetworkDiscoverySnmpCredential { version: V3, username: Some("u"), ...,
// secrets: "[REDACTED]" }`. Names no secret, nor whether one is present.
void append_text_form(std::string& out, const NetworkDiscoverySnmpCredential& credential);
// The same members one per line, each indented by four spaces and followed by a comma:
// "NetworkDiscoverySnmpCredential {\n    version: V3,\n    ...\n    secrets: \"[REDACTED]\",\n}".
void append_multiline_text_form(std::string& out, const NetworkDiscoverySnmpCredential& credential);

// One SNMP enrichment task.
struct NetworkDiscoverySnmpTask {
  std::optional<std::string> target;  // an address or a name
  std::uint16_t port = 161;           // UDP port of the SNMP agent
  std::string credential_profile_id;
  std::vector<std::string> oid_set_ids;
  NetworkDiscoverySnmpCredential credential;

  friend bool operator==(const NetworkDiscoverySnmpTask&, const NetworkDiscoverySnmpTask&) = default;
};

constexpr auto json_record(const NetworkDiscoverySnmpTask*) {
  using namespace json;
  using T = NetworkDiscoverySnmpTask;
  return record<T>("NetworkDiscoverySnmpTask", optional_defaulted("target", &T::target, WhenNone::write_null),
                   defaulted("port", &T::port), required("credential_profile_id", &T::credential_profile_id),
                   required("oid_set_ids", &T::oid_set_ids), required("credential", &T::credential));
}

// One host found by a discovery.
struct NetworkDiscoveryObservation {
  std::string ip_address;
  std::optional<std::string> mac_address;
  std::optional<std::string> hostname;
  std::vector<std::uint16_t> responsive_tcp_ports;
  NetworkDiscoverySource source = NetworkDiscoverySource::TcpConnect;
  std::optional<json::JsonValue> snmp_facts;  // the agent puts an object here
  json::UtcTime observed_at;

  friend bool operator==(const NetworkDiscoveryObservation&, const NetworkDiscoveryObservation&) = default;
};

constexpr auto json_record(const NetworkDiscoveryObservation*) {
  using namespace json;
  using O = NetworkDiscoveryObservation;
  constexpr auto leave_out = WhenNone::leave_out;
  return record<O>("NetworkDiscoveryObservation", required("ip_address", &O::ip_address),
                   optional_defaulted("mac_address", &O::mac_address, leave_out),
                   optional_defaulted("hostname", &O::hostname, leave_out),
                   defaulted("responsive_tcp_ports", &O::responsive_tcp_ports), required("source", &O::source),
                   optional_defaulted("snmp_facts", &O::snmp_facts, leave_out),
                   required("observed_at", &O::observed_at));
}

// One target whose probe failed.
struct NetworkDiscoveryTargetError {
  std::optional<std::string> target;
  std::string code;  // a short code naming the kind of error
  std::string message;

  friend bool operator==(const NetworkDiscoveryTargetError&, const NetworkDiscoveryTargetError&) = default;
};

constexpr auto json_record(const NetworkDiscoveryTargetError*) {
  using namespace json;
  using E = NetworkDiscoveryTargetError;
  return record<E>("NetworkDiscoveryTargetError", optional_defaulted("target", &E::target, WhenNone::leave_out),
                   required("code", &E::code), required("message", &E::message));
}

}  // namespace vimo
