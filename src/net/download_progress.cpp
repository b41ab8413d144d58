#include "src/net/download_progress.h"

#include <algorithm>

namespace vimo {

std::optional<DownloadProgress::Step> DownloadProgress::advance(std::uint64_t bytes) {
  received_ += bytes;
  if (!total_) {
    const auto steps = static_cast<unsigned>(std::min<std::uint64_t>(received_ / kUnsizedStepBytes, ~0u));
    if (steps <= reported_) return std::nullopt;
    reported_ = steps;
    return Step{std::nullopt, received_};
  }
  if (*total_ == 0) return std::nullopt;
  const std::uint64_t done = std::min(received_, *total_);
  // Tenths passed, without overflow for any length.
  const auto tenths = static_cast<unsigned>(static_cast<unsigned __int128>(done) * 10 / *total_);
  if (tenths <= reported_) return std::nullopt;
  reported_ = tenths;
  return Step{tenths * 10, received_};
}

}  // namespace vimo
