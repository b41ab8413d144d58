// Session-control commands of the server: greeting, refusal, heartbeat period and the switch to
// persistent support.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/json/describe.h"
#include "shared/json/rfc3339.h"

namespace vimo::server {

// The server's greeting: its identity and time, the heartbeat period and the fallback URLs.
struct Welcome {
  std::string device_id;
  std::string server_version;
  json::UtcTime server_time;
  std::uint32_t heartbeat_interval_secs = 0;
  std::vector<std::string> fallback_urls;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

// The server refuses the agent's credentials.
struct Rejected {
  std::string reason;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};

// A new heartbeat period.
struct Config {
  std::uint32_t heartbeat_interval_secs = 0;
  friend bool operator==(const Config&, const Config&) = default;
};

// Switch from ad-hoc support to the persistent support mode. Any other member is skipped.
struct UpgradeToPersistent {
  friend bool operator==(const UpgradeToPersistent&, const UpgradeToPersistent&) = default;
};

constexpr auto json_record(const Welcome*) {
  using namespace json;
  using K = Welcome;
  return kind<K>("welcome", required("device_id", &K::device_id), required("server_version", &K::server_version),
                 required("server_time", &K::server_time),
                 required("heartbeat_interval_secs", &K::heartbeat_interval_secs),
                 defaulted("fallback_urls", &K::fallback_urls));
}
constexpr auto json_record(const Rejected*) {
  return json::kind<Rejected>("rejected", json::required("reason", &Rejected::reason));
}
constexpr auto json_record(const Config*) {
  return json::kind<Config>("config", json::required("heartbeat_interval_secs", &Config::heartbeat_interval_secs));
}
constexpr auto json_record(const UpgradeToPersistent*) {
  return json::kind<UpgradeToPersistent>("upgrade_to_persistent");
}

}  // namespace vimo::server
