#include "src/net/download_url.h"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "src/base/sha256.h"
#include "src/logging/logging.h"
#include "src/net/download_progress.h"
#include "src/net/http_url.h"
#include "src/net/https_client.h"

namespace vimo {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The answers that send the client on to their Location.
bool is_followed_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void log_progress(const VerifiedDownload& what, std::optional<std::uint64_t> total,
                  const std::optional<DownloadProgress::Step>& step) {
  if (!step) return;
  if (step->percent) {
    VIMO_INFO(what.log_target, "download progress", log::disp("what", what.noun), log::disp("percent", *step->percent),
              log::disp("received_bytes", step->received), log::disp("total_bytes", total.value_or(0)));
  } else {
    VIMO_INFO(what.log_target, "download progress", log::disp("what", what.noun),
              log::disp("received_bytes", step->received));
  }
}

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

Task<Status> stream_verified_download(std::string url, std::string sha256, VerifiedDownload what, DownloadSink sink) {
  // Refused before the URL goes into any text.
  VIMO_CO_CHECK(check_download_url_length(url, what.with_article));
  auto downloading = [&] { return fmt::format("downloading {} from {}", what.noun, url); };
  VIMO_CO_CHECK(check_download_url(url, what.with_article).with_context(downloading));
  VIMO_CO_TRY(auto builder, http::build_enrollment_http_client());
  builder.timeout(what.timeout);
  VIMO_CO_TRY(auto client, builder.build());
  // One time limit over every hop, the body of the last one included.
  const auto deadline = std::chrono::steady_clock::now() + what.timeout;
  std::string current = url;
  std::optional<http::Response> answer;
  for (std::size_t redirects = 0;; ++redirects) {
    auto fetching = [&] { return fmt::format("downloading {} from {}", what.noun, current); };
    http::Request request;
    request.url = current;
    request.deadline = deadline;
    VIMO_CO_TRY(auto response, (co_await client.send(std::move(request))).with_context(fetching));
    if (!is_followed_redirect(response.status())) {
      answer.emplace(std::move(response));
      break;
    }
    // The next hop is held to the rules of the first; nothing of this answer's body is read.
    const std::optional<std::string> location = response.header("Location");
    if (!location) {
      co_return error_fmt("HTTP status {} without a Location header", response.status_text()).context(fetching());
    }
    if (redirects == kMaxDownloadRedirects) {
      co_return error_fmt("more than {} redirects", kMaxDownloadRedirects).context(downloading());
    }
    std::optional<std::string> next = http::resolve_reference(current, *location);
    if (!next) co_return error_from_message("the redirect names no URL").context(fetching());
    VIMO_CO_CHECK(check_download_url(*next, what.with_article)
                      .with_context([&] { return fmt::format("redirected to {}", *next); })
                      .with_context(fetching));
    current = std::move(*next);
  }
  http::Response& response = *answer;
  if (response.status() >= 400 && response.status() <= 599) {
    co_return error_fmt("HTTP status {}", response.status_text())
        .context(fmt::format("{} download returned an error status for {}", what.noun, current));
  }

  DownloadProgress progress(response.content_length());
  Sha256Stream digest;
  std::string batch;
  bool batch_full = false;
  // The reader hands over pieces until a batch is full, then stops so that the sink can take the
  // batch (and wait); the response keeps its place in the body for the next round.
  const std::function<Status(std::string_view)> collect = [&](std::string_view piece) -> Status {
    digest.update(piece);
    batch.append(piece);
    if (batch.size() < kDownloadBatchBytes) return {};
    batch_full = true;
    return error_from_message("batch full");
  };
  while (true) {
    batch_full = false;
    Status read = co_await response.read_body_into(collect, what.max_bytes);
    if (!read.ok() && !batch_full) {
      co_return std::move(read).error().context(fmt::format("reading {} body", what.noun));
    }
    if (!batch.empty()) {
      std::string bytes = std::exchange(batch, std::string());
      const std::uint64_t size = bytes.size();
      Task<Status> written = sink(std::move(bytes));
      VIMO_CO_CHECK(co_await std::move(written));
      log_progress(what, response.content_length(), progress.advance(size));
    }
    if (!batch_full) break;
  }

  const std::string computed = digest.finish_hex();
  if (computed.empty()) co_return error_fmt("computing the {} sha256 failed", what.noun);
  if (!sha256_matches(sha256, computed)) {
    co_return error_fmt("{} sha256 mismatch: expected {}, got {}", what.noun, sha256, computed);
  }
  co_return Status();
}

}  // namespace vimo
