#include "src/net/download_url.h"

#include <memory>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "src/base/sha256.h"
#include "src/net/http_url.h"
#include "src/net/https_client.h"

namespace vimo {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// An incremental SHA-256 of a body that arrives in pieces.
class BodyDigest {
 public:
  BodyDigest() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(std::string_view bytes) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1; }
  // Lower-case hexadecimal; empty when the digest could not be computed.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 0x0F];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

}  // namespace

Status check_download_url_length(std::string_view url, std::string_view what) {
  if (url.size() <= kMaxDownloadUrlBytes) return {};
  return error_fmt("the URL of {} is {} bytes long, more than the {} bytes accepted", what, url.size(),
                   kMaxDownloadUrlBytes);
}

std::string rebase_download_url(std::string_view url, const std::vector<std::string>& candidates,
                                std::string_view server_url) {
  const std::string_view base = without_trailing_slashes(server_url);
  for (const auto& candidate : candidates) {
    const std::string_view c = without_trailing_slashes(candidate);
    if (c == base) continue;
    if (!url.starts_with(c)) continue;
    const std::string_view rest = url.substr(c.size());
    if (!rest.empty() && rest.front() != '/') continue;
    std::string out(base);
    out += rest;
    return out;
  }
  return std::string(url);
}

Status check_download_url(std::string_view url, std::string_view what) {
  VIMO_CHECK(check_download_url_length(url, what));
  VIMO_TRY(auto parsed, http::parse_url(url));
  if (parsed.secure || parsed.host == "localhost") return {};
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(parsed.host, ec);
  if (!ec && address.is_loopback()) return {};
  return error_fmt("{} is only downloaded over https unless its host is a loopback address", what);
}

Task<Result<std::string>> fetch_verified_download(std::string url, std::string sha256, VerifiedDownload what) {
  // Refused before the URL goes into any text.
  VIMO_CO_CHECK(check_download_url_length(url, what.with_article));
  auto downloading = [&] { return fmt::format("downloading {} from {}", what.noun, url); };
  VIMO_CO_CHECK(check_download_url(url, what.with_article).with_context(downloading));
  VIMO_CO_TRY(auto builder, http::build_enrollment_http_client());
  builder.timeout(what.timeout);
  VIMO_CO_TRY(auto client, builder.build());
  http::Request request;
  request.url = url;
  VIMO_CO_TRY(auto response, (co_await client.send(std::move(request))).with_context(downloading));
  if (response.status() >= 400 && response.status() <= 599) {
    co_return error_fmt("HTTP status {}", response.status_text())
        .context(fmt::format("{} download returned an error status for {}", what.noun, url));
  }
  VIMO_CO_TRY(std::string body, (co_await response.read_body(what.max_bytes)).with_context([&] {
    return fmt::format("reading {} body", what.noun);
  }));

  const std::string digest = sha256_hex(body);
  if (!sha256_matches(sha256, digest)) {
    co_return error_fmt("{} sha256 mismatch: expected {}, got {}", what.noun, sha256, digest);
  }
  co_return body;
}

Task<Status> stream_verified_download(std::string url, std::string sha256, VerifiedDownload what,
                                      std::function<Status(std::string_view)> sink) {
  // Refused before the URL goes into any text.
  VIMO_CO_CHECK(check_download_url_length(url, what.with_article));
  auto downloading = [&] { return fmt::format("downloading {} from {}", what.noun, url); };
  VIMO_CO_CHECK(check_download_url(url, what.with_article).with_context(downloading));
  VIMO_CO_TRY(auto builder, http::build_enrollment_http_client());
  builder.timeout(what.timeout);
  VIMO_CO_TRY(auto client, builder.build());
  http::Request request;
  request.url = url;
  VIMO_CO_TRY(auto response, (co_await client.send(std::move(request))).with_context(downloading));
  if (response.status() >= 400 && response.status() <= 599) {
    co_return error_fmt("HTTP status {}", response.status_text())
        .context(fmt::format("{} download returned an error status for {}", what.noun, url));
  }
  BodyDigest digest;
  auto hashed = [&](std::string_view piece) -> Status {
    digest.update(piece);
    return sink(piece);
  };
  VIMO_CO_CHECK((co_await response.read_body_into(hashed, what.max_bytes)).with_context([&] {
    return fmt::format("reading {} body", what.noun);
  }));
  const std::string computed = digest.hex();
  if (computed.empty()) co_return error_fmt("computing the {} sha256 failed", what.noun);
  if (!sha256_matches(sha256, computed)) {
    co_return error_fmt("{} sha256 mismatch: expected {}, got {}", what.noun, sha256, computed);
  }
  co_return Status();
}

}  // namespace vimo
