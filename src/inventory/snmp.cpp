#include "src/inventory/snmp.h"

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "shared/base/utf8.h"

namespace vimo::inventory {

namespace {

struct Scalar {
  const char* member;
  const char* oid;
};
constexpr std::array<Scalar, 5> kScalars = {{{"sys_descr", "1.3.6.1.2.1.1.1.0"},
                                             {"sys_object_id", "1.3.6.1.2.1.1.2.0"},
                                             {"sys_uptime", "1.3.6.1.2.1.1.3.0"},
                                             {"sys_name", "1.3.6.1.2.1.1.5.0"},
                                             {"sys_location", "1.3.6.1.2.1.1.6.0"}}};

// Walked in this order.
constexpr std::array<Scalar, 15> kColumns = {{{"if_descr", "1.3.6.1.2.1.2.2.1.2"},
                                              {"if_phys_address", "1.3.6.1.2.1.2.2.1.6"},
                                              {"if_oper_status", "1.3.6.1.2.1.2.2.1.8"},
                                              {"if_high_speed", "1.3.6.1.2.1.31.1.1.1.15"},
                                              {"ip_address_if_index", "1.3.6.1.2.1.4.34.1.3"},
                                              {"entity_descr", "1.3.6.1.2.1.47.1.1.1.1.2"},
                                              {"entity_serial", "1.3.6.1.2.1.47.1.1.1.1.11"},
                                              {"lldp_chassis_id", "1.0.8802.1.1.2.1.4.1.1.5"},
                                              {"lldp_port_id", "1.0.8802.1.1.2.1.4.1.1.7"},
                                              {"lldp_sys_name", "1.0.8802.1.1.2.1.4.1.1.9"},
                                              {"bridge_fdb_port", "1.3.6.1.2.1.17.4.3.1.2"},
                                              {"cdp_address", "1.3.6.1.4.1.9.9.23.1.2.1.1.4"},
                                              {"cdp_device_id", "1.3.6.1.4.1.9.9.23.1.2.1.1.6"},
                                              {"cdp_device_port", "1.3.6.1.4.1.9.9.23.1.2.1.1.7"},
                                              {"cdp_platform", "1.3.6.1.4.1.9.9.23.1.2.1.1.8"}}};

// Dropped in this order when the facts are too large.
constexpr std::array<const char*, 12> kTrimOrder = {
    "bridge_fdb_port", "cdp_address",         "cdp_device_id",   "cdp_device_port", "cdp_platform",  "entity_descr",
    "entity_serial",   "ip_address_if_index", "lldp_chassis_id", "lldp_port_id",    "lldp_sys_name", "if_high_speed"};

// ASN.1 tags of the values.
constexpr std::uint8_t kInteger = 0x02, kOctetString = 0x04, kNull = 0x05, kObjectId = 0x06, kIpAddress = 0x40,
                       kCounter = 0x41, kGauge = 0x42, kTimeTicks = 0x43, kOpaque = 0x44, kNsap = 0x45,
                       kCounter64 = 0x46, kUInteger = 0x47, kNoSuchObject = 0x80, kNoSuchInstance = 0x81,
                       kEndOfMibView = 0x82;

std::string hex(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<SnmpAuthProtocol> auth_protocol_named(std::string_view name) {
  const std::string n = lower_ascii(name);
  if (n == "md5") return SnmpAuthProtocol::Md5;
  if (n == "sha" || n == "sha1" || n == "sha-1") return SnmpAuthProtocol::Sha1;
  if (n == "sha224" || n == "sha-224") return SnmpAuthProtocol::Sha224;
  if (n == "sha256" || n == "sha-256") return SnmpAuthProtocol::Sha256;
  if (n == "sha384" || n == "sha-384") return SnmpAuthProtocol::Sha384;
  if (n == "sha512" || n == "sha-512") return SnmpAuthProtocol::Sha512;
  return std::nullopt;
}

std::optional<SnmpPrivProtocol> privacy_protocol_named(std::string_view name) {
  const std::string n = lower_ascii(name);
  if (n == "des") return SnmpPrivProtocol::Des;
  if (n == "3des" || n == "des3" || n == "tdes" || n == "3des-ede") return SnmpPrivProtocol::TripleDes;
  if (n == "aes" || n == "aes128" || n == "aes-128") return SnmpPrivProtocol::Aes128;
  if (n == "aes192" || n == "aes-192") return SnmpPrivProtocol::Aes192;
  if (n == "aes256" || n == "aes-256") return SnmpPrivProtocol::Aes256;
  return std::nullopt;
}

std::string two_digits(std::uint64_t v) { return fmt::format("{:02}", v); }

std::string time_ticks_text(std::uint64_t ticks) {
  const std::uint64_t days = ticks / 8'640'000;
  std::uint64_t rest = ticks % 8'640'000;
  const std::uint64_t hours = rest / 360'000;
  rest %= 360'000;
  const std::uint64_t minutes = rest / 6'000;
  rest %= 6'000;
  const std::uint64_t seconds = rest / 100;
  const std::uint64_t hundredths = rest % 100;
  std::string hms =
      fmt::format("{}:{}:{}.{}", two_digits(hours), two_digits(minutes), two_digits(seconds), two_digits(hundredths));
  return days > 0 ? fmt::format("{}d {}", days, hms) : hms;
}

std::size_t compact_size(const json::JsonValue::Object& facts) {
  const json::JsonValue value(facts);
  return value.to_string().size();
}

}  // namespace

Result<SnmpAuth> validate_snmp_credential(const NetworkDiscoverySnmpCredential& c) {
  SnmpAuth auth;
  auth.version = c.version;
  if (c.version == SnmpVersion::V1 || c.version == SnmpVersion::V2c) {
    if (!c.community) {
      return error_from_message(c.version == SnmpVersion::V1 ? "SNMPv1 community missing"
                                                             : "SNMPv2c community missing");
    }
    auth.community = *c.community;
    return auth;
  }
  if (!c.username) return error_from_message("SNMPv3 username missing");
  auth.username = *c.username;
  if (c.auth_protocol) {
    auth.auth_protocol = auth_protocol_named(*c.auth_protocol);
    if (!auth.auth_protocol) {
      return error_fmt(
          "unknown authentication protocol '{}'; expected one of: MD5, SHA, SHA-224, SHA-256, SHA-384, "
          "SHA-512",
          *c.auth_protocol);
    }
    if (!c.auth_secret) return error_from_message("SNMPv3 auth secret missing");
    auth.auth_secret = *c.auth_secret;
  }
  if (c.privacy_protocol) {
    auth.privacy_protocol = privacy_protocol_named(*c.privacy_protocol);
    if (!auth.privacy_protocol) {
      return error_fmt("unknown privacy protocol '{}'; expected one of: DES, AES, AES-128, AES-192, AES-256",
                       *c.privacy_protocol);
    }
    if (!c.privacy_secret) return error_from_message("SNMPv3 privacy secret missing");
    auth.privacy_secret = *c.privacy_secret;
  }
  return auth;
}

std::string snmp_value_text(const SnmpValue& v) {
  const std::string_view raw(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
  switch (v.type) {
    case kOctetString:
      return is_valid_utf8(raw) ? std::string(raw) : "0x" + hex(v.bytes);
    case kOpaque:
      return is_valid_utf8(raw) ? std::string(raw) : "Opaque(0x" + hex(v.bytes) + ")";
    case kNsap:
      return is_valid_utf8(raw) ? std::string(raw) : "0x" + hex(v.bytes);
    case kInteger:
      return std::to_string(v.integer);
    case kCounter:
    case kGauge:
    case kUInteger:
    case kCounter64:
      return std::to_string(v.unsigned_value);
    case kTimeTicks:
      return time_ticks_text(v.unsigned_value);
    case kNull:
      return "NULL";
    case kObjectId:
      return oid_text(v.object_id);
    case kIpAddress: {
      std::string out;
      for (std::size_t i = 0; i < v.bytes.size(); ++i) {
        if (i > 0) out.push_back('.');
        out += std::to_string(v.bytes[i]);
      }
      return out;
    }
    case kNoSuchObject:
      return "noSuchObject";
    case kNoSuchInstance:
      return "noSuchInstance";
    case kEndOfMibView:
      return "endOfMibView";
    default:
      return fmt::format("Unknown(tag=0x{:02x}, data=0x{})", v.type, hex(v.bytes));
  }
}

std::string cut_characters(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

std::string walk_index(const Oid& column, const Oid& oid) {
  if (oid.size() <= column.size()) return "";
  return oid_text(Oid(oid.begin() + static_cast<std::ptrdiff_t>(column.size()), oid.end()));
}

Status bound_facts_size(json::JsonValue::Object& facts) {
  for (const char* member : kTrimOrder) {
    if (compact_size(facts) <= kFactsSoftLimit) break;
    facts.erase(member);
    facts["truncated"] = json::JsonValue(true);
  }
  if (compact_size(facts) > kFactsHardLimit) return error_from_message("SNMP facts exceed bounded payload");
  return Status();
}

std::chrono::milliseconds snmp_request_timeout(std::uint64_t connect_timeout_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(connect_timeout_ms, 100, 30'000));
}

Task<Result<json::JsonValue>> snmp_enrich_host(std::uint64_t connect_timeout_ms, const NetworkDiscoverySnmpTask& task,
                                               const boost::asio::ip::address& target) {
  VIMO_CO_TRY(const SnmpAuth auth, validate_snmp_credential(task.credential));
  SnmpClientOptions options;
  options.target = target;
  options.port = task.port;
  options.request_timeout = snmp_request_timeout(connect_timeout_ms);
  options.retries = 1;
  options.bulk_repetitions = 16;
  auto ex = co_await boost::asio::this_coro::executor;
  VIMO_CO_TRY(const std::unique_ptr<SnmpClient> client, SnmpClient::open(ex, options, auth));

  std::vector<Oid> scalars;
  for (const auto& s : kScalars) scalars.push_back(parse_oid(s.oid));
  auto answer = co_await client->get(scalars);
  if (!answer.ok()) co_return std::move(answer).error();

  json::JsonValue::Object facts;
  facts["credential_profile_id"] = json::JsonValue(task.credential_profile_id);
  for (std::size_t i = 0; i < kScalars.size(); ++i) {
    facts[kScalars[i].member] =
        i < answer->size() ? json::JsonValue(cut_characters(snmp_value_text((*answer)[i].value), kScalarTextLimit))
                           : json::JsonValue();
  }
  json::JsonValue::Array walk_errors;
  for (const auto& column : kColumns) {
    const Oid base = parse_oid(column.oid);
    auto rows = co_await client->walk(base, kWalkRowLimit);
    if (!rows.ok()) {
      json::JsonValue::Object entry;
      entry["column"] = json::JsonValue(column.member);
      entry["message"] = json::JsonValue(cut_characters(rows.error().chain_text(), kWalkTextLimit));
      walk_errors.emplace_back(std::move(entry));
      continue;
    }
    json::JsonValue::Array entries;
    for (const auto& row : *rows) {
      json::JsonValue::Object entry;
      entry["index"] = json::JsonValue(walk_index(base, row.oid));
      entry["value"] = json::JsonValue(cut_characters(snmp_value_text(row.value), kWalkTextLimit));
      entries.emplace_back(std::move(entry));
    }
    facts[column.member] = json::JsonValue(std::move(entries));
  }
  facts["walk_errors"] = json::JsonValue(std::move(walk_errors));
  VIMO_CO_CHECK(bound_facts_size(facts));
  co_return json::JsonValue(std::move(facts));
}

}  // namespace vimo::inventory
