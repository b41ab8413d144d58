#include "src/lifecycle/enrollment.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "shared/base/secret_string.h"
#include "src/base/utf8_lossy.h"
#include "src/base/version.h"
#include "src/config/config.h"
#include "src/net/https_client.h"
#include "src/net/server_transport.h"
#include "src/platform/host_info.h"

namespace vimo {
namespace {

constexpr std::string_view kRedeemPath = "/api/enrollment/redeem";
// The most of an error answer's body that is quoted back.
constexpr std::uint64_t kQuotedBodyLimit = 64 * 1024;
// The most of a success answer's body that is read; a RedeemResponse is a few hundred bytes.
constexpr std::uint64_t kResponseBodyLimit = 1024 * 1024;

AgentError already_enrolled(const std::filesystem::path& path) {
  return error_fmt("agent is already enrolled at {}. Use --config to override or remove the file to re-enroll.",
                   path.string());
}

// Whether something exists at `path` (a status query that follows links succeeds).
bool something_at(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The server's words as they may be shown: invalid UTF-8 replaced, and every control character
// but line feed and tab removed, so that a hostile answer cannot rewrite the terminal.
std::string printable_server_text(std::string_view body) {
  std::string text = utf8_lossy(body);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) continue;
    // C1 controls, U+0080 to U+009F, are encoded as C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

// A server-chosen text as a terminal may show it on one line: invalid UTF-8 replaced, and every
// control character (C0, DEL, C1) and the backslash written as an escape, as the log writes them
// (\u{1b}, \0, \n, \\), so nothing the server sends reaches the terminal raw.
std::string escaped_for_terminal(std::string_view value) {
  const std::string text = utf8_lossy(value);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\0') {
      out += "\\0";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void wipe(std::string& s) {
  secure_zero(s.data(), s.capacity());
  s.clear();
}

RedeemRequest build_request(std::string code, const std::string& support_mode) {
  RedeemRequest request;
  request.code = std::move(code);
  auto host = host_name_bytes();
  request.hostname = host && is_valid_utf8(*host) ? *host : unknown_text();
  request.os_version = os_product_version_text().value_or(unknown_text());
  request.agent_version = std::string(kAgentVersion);
  request.support_mode = support_mode == "ad_hoc" ? "ad_hoc" : "persistent";
  return request;
}

// Runs a blocking step on the blocking pool when there is one.
template <typename F>
Task<std::invoke_result_t<F>> off_the_workers(const EnrollmentEnvironment& env, F fn) {
  if (env.blocking == nullptr) co_return fn();
  co_return co_await spawn_blocking(*env.blocking, std::move(fn));
}

}  // namespace

void serialize_redeem_request(const RedeemRequest& request, std::string& out) { out += json::to_json_string(request); }

json::JsonResult<RedeemResponse> parse_redeem_response(std::string_view body) {
  return json::parse_record_text<RedeemResponse>(body, /*validate_utf8=*/true);
}

std::string format_os_version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
  return fmt::format("{}.{}.{}", major, minor, patch);
}

std::string unknown_text() { return "unknown"; }

Status check_enrollment_os_version(const std::filesystem::path& sw_vers) {
  auto running = platform::macos_product_version(sw_vers);
  if (running && (running->major > 12 || (running->major == 12 && running->minor >= 3))) return {};
  // The message reads the version anew, as the check did.
  auto shown = platform::macos_product_version(sw_vers);
  std::string text = shown ? format_os_version(shown->major, shown->minor, shown->patch) : unknown_text();
  return error_fmt(
      "macOS {}.{} or later is required (this Mac is running {}). Remote desktop needs ScreenCaptureKit, "
      "which macOS {}.{} introduced. Enrollment refused.",
      12, 3, text, 12, 3);
}

std::string redeem_url(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server) + std::string(kRedeemPath);
}

Task<Status> enroll_device(std::string server, std::string code, std::optional<std::filesystem::path> config,
                           std::string support_mode, EnrollmentEnvironment env) {
  // 1-2. The configuration path, which must be free.
  const std::filesystem::path path = config.value_or(std::filesystem::path(kDefaultConfigPath));
  if (something_at(path)) co_return already_enrolled(path);

  // 3. macOS 12.3 or later.
  VIMO_CO_CHECK(co_await off_the_workers(env, [&] { return check_enrollment_os_version(env.sw_vers); }));

  // 4-5. The request, which carries the code: never in the clear to another machine.
  const std::string url = redeem_url(server);
  VIMO_CO_CHECK(check_enrollment_url(url));
  std::string body;
  {
    RedeemRequest request = build_request(std::move(code), support_mode);
    serialize_redeem_request(request, body);
    wipe(request.code);
  }

  // 6. The client: the built-in roots and VIMO_EXTRA_CA_CERT, a total deadline.
  VIMO_CO_TRY(auto builder, http::build_enrollment_http_client());
  builder.timeout(env.timeout);
  VIMO_CO_TRY(auto client, builder.build());

  // 7. POST and wait for the head.
  auto sent = co_await client.post(url, "application/json", std::move(body));
  if (!sent.ok()) co_return std::move(sent).error().context(fmt::format("POST {}", url));
  http::Response response = std::move(*sent);

  // 8. An answer other than success is quoted back, capped and made printable.
  if (!response.success()) {
    auto quoted = co_await response.read_body_prefix(kQuotedBodyLimit);
    std::string text = quoted.ok() ? printable_server_text(*quoted) : std::string();
    co_return error_fmt("enrollment failed: {} {}", response.status_text(), text);
  }

  // 9. The identity.
  auto answer_body = co_await response.read_body(kResponseBodyLimit);
  if (!answer_body.ok()) co_return std::move(answer_body).error().context("parsing enrollment response");
  auto answer = parse_redeem_response(*answer_body);
  wipe(*answer_body);
  if (!answer.ok()) {
    co_return AgentError::from_source(answer.error().text()).context("parsing enrollment response");
  }

  // 10. The new configuration.
  AgentConfig agent;
  agent.server_url = server;
  agent.fallback_server_urls = std::move(answer->fallback_server_urls);
  agent.device_id = answer->device_id;
  agent.device_token = SecretString(answer->device_token);
  wipe(answer->device_token);
  agent.agent_version = std::string(kAgentVersion);
  agent.support_mode = support_mode == "ad_hoc" ? SupportMode::AdHoc : SupportMode::Persistent;

  // 11. The save, which never replaces a configuration that appeared meanwhile.
  ConfigStorageOptions storage = env.storage;
  storage.replace_existing = false;
  auto saved = co_await off_the_workers(env, [&] { return save_agent_config(agent, path, storage); });
  if (!saved.ok()) {
    if (saved.error().code() == std::errc::file_exists) co_return already_enrolled(path);
    co_return std::move(saved).error().context(fmt::format("saving config to {}", path.string()));
  }

  // 12. The device id and where its configuration is.
  std::string lines =
      fmt::format("enrolled as device {}\nconfig: {}\n", escaped_for_terminal(agent.device_id), path.string());
  lines += '\n';
  std::fwrite(lines.data(), 1, lines.size(), env.out);
  std::fflush(env.out);
  co_return Status();
}

Task<Status> enroll(Runtime& runtime, std::string server, std::string code, std::optional<std::filesystem::path> config,
                    std::string support_mode) {
  // Built here, not as a default argument: g++ 12 destroys such a temporary twice in a coroutine call.
  EnrollmentEnvironment env;
  env.blocking = &runtime.blocking_pool();
  co_return co_await enroll_device(std::move(server), std::move(code), std::move(config), std::move(support_mode),
                                   std::move(env));
}

}  // namespace vimo
