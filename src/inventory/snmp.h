// SNMP enrichment of one discovery target: a fixed set of system scalars and table columns read
// with one task's credential and turned into a bounded JSON object, the target's SNMP facts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "shared/json/value.h"
#include "shared/records/network_discovery.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/inventory/snmp_client.h"

namespace vimo::inventory {

inline constexpr std::size_t kFactsSoftLimit = 60'000;  // trimming stops below this
inline constexpr std::size_t kFactsHardLimit = 65'536;  // larger facts are an error
inline constexpr std::size_t kWalkRowLimit = 64;
inline constexpr std::size_t kScalarTextLimit = 4096;
inline constexpr std::size_t kWalkTextLimit = 255;

// The client's settings from a credential, or the text of what is missing or unknown. Protocol
// names are matched without regard to case.
Result<SnmpAuth> validate_snmp_credential(const NetworkDiscoverySnmpCredential& credential);

// A value as text: byte strings that are UTF-8 as they are, everything else in the client's text
// form ("0x…" for other bytes, "1d 00:00:00.00" for time ticks, …).
std::string snmp_value_text(const SnmpValue& value);

// The first `limit` Unicode scalar values of UTF-8 text.
std::string cut_characters(const std::string& text, std::size_t limit);

// The arcs of `oid` after `column`, joined with ".".
std::string walk_index(const Oid& column, const Oid& oid);

// Drops the optional columns, in their fixed order, while the compact JSON text is 60,000 bytes or
// more, marking the facts truncated; an error when they still exceed 65,536 bytes.
Status bound_facts_size(json::JsonValue::Object& facts);

// `connect_timeout_ms` clamped to 100..30000 ms.
std::chrono::milliseconds snmp_request_timeout(std::uint64_t connect_timeout_ms);

// Reads the target with the task's credential: the facts, or why none could be had.
Task<Result<json::JsonValue>> snmp_enrich_host(std::uint64_t connect_timeout_ms, const NetworkDiscoverySnmpTask& task,
                                               const boost::asio::ip::address& target);

}  // namespace vimo::inventory
