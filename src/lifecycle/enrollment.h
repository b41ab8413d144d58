// Enrollment: turns a freshly installed Mac into a known device with a one-time code.
//
// `enroll` refuses when a configuration exists or macOS is older than 12.3, posts the code with a
// short description of the machine to "<server>/api/enrollment/redeem" (HTTPS, no redirects, 15 s in
// all), and saves the identity it gets back through the secure configuration save, which puts the
// device token into the System keychain. Nothing is written before the server has answered, and a
// configuration that appears while enrollment runs is never replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json/describe.h"
#include "shared/records/os_family.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/config/config_file.h"
#include "src/platform/macos_version.h"

namespace vimo {

// The enrollment request body.
struct RedeemRequest {
  std::string code;
  std::string hostname;
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  std::string support_mode;
};
constexpr auto json_record(const RedeemRequest*) {
  using namespace json;
  return record<RedeemRequest>(
      "RedeemRequest", required("code", &RedeemRequest::code), required("hostname", &RedeemRequest::hostname),
      required("os", &RedeemRequest::os), required("os_version", &RedeemRequest::os_version),
      required("agent_version", &RedeemRequest::agent_version), required("support_mode", &RedeemRequest::support_mode));
}

// The server's answer.
struct RedeemResponse {
  std::string device_id;
  std::string device_token;  // a secret: wiped by its reader once it is in the configuration
  std::uint64_t heartbeat_interval_secs = 0;
  std::vector<std::string> fallback_server_urls;
};
constexpr auto json_record(const RedeemResponse*) {
  using namespace json;
  return record<RedeemResponse>("RedeemResponse", required("device_id", &RedeemResponse::device_id),
                                required("device_token", &RedeemResponse::device_token),
                                required("heartbeat_interval_secs", &RedeemResponse::heartbeat_interval_secs),
                                defaulted("fallback_server_urls", &RedeemResponse::fallback_server_urls));
}

// Writes the request as one compact JSON object into `out`.
void serialize_redeem_request(const RedeemRequest& request, std::string& out);
// Reads the answer's body; only white space may follow the value. Errors carry their position.
json::JsonResult<RedeemResponse> parse_redeem_response(std::string_view body);

// "{major}.{minor}.{patch}".
std::string format_os_version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch);
// "unknown".
std::string unknown_text();

// Refuses macOS older than 12.3, and a Mac whose version cannot be read.
Status check_enrollment_os_version(const std::filesystem::path& sw_vers = platform::kSwVersPath);

// "<server without its trailing slashes>/api/enrollment/redeem".
std::string redeem_url(std::string_view server);

// What one enrollment needs besides the command line's four values.
struct EnrollmentEnvironment {
  std::chrono::milliseconds timeout{15000};
  std::filesystem::path sw_vers = platform::kSwVersPath;
  ConfigStorageOptions storage;
  // Where the success lines go.
  std::FILE* out = stdout;
  // Where the version check and the save run, off the runtime's workers; inline when none.
  boost::asio::thread_pool* blocking = nullptr;
};

Task<Status> enroll_device(std::string server, std::string code, std::optional<std::filesystem::path> config,
                           std::string support_mode, EnrollmentEnvironment env);

// The body of `enroll`: redeems a one-time code and writes the configuration.
Task<Status> enroll(Runtime& runtime, std::string server, std::string code, std::optional<std::filesystem::path> config,
                    std::string support_mode);

}  // namespace vimo
