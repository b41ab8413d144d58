// Where a download stands, for its progress lines: every tenth of a body whose length the server
// announced, else every kUnsizedStepBytes received.
#pragma once

#include <cstdint>
#include <optional>

namespace vimo {

class DownloadProgress {
 public:
  static constexpr std::uint64_t kUnsizedStepBytes = 10ull << 20;

  struct Step {
    std::optional<unsigned> percent;  // 10, 20, ... 100; none for a body of unknown length
    std::uint64_t received = 0;
  };

  // `total`: the announced length (Content-Length), none when the server gave none.
  explicit DownloadProgress(std::optional<std::uint64_t> total) : total_(total) {}

  // Counts `bytes` more; gives a step when this passed the next tenth (the highest one passed, when
  // one batch passed several) or the next kUnsizedStepBytes. A body longer than announced stops at
  // 100 and gives no more steps.
  std::optional<Step> advance(std::uint64_t bytes);

 private:
  std::optional<std::uint64_t> total_;
  std::uint64_t received_ = 0;
  unsigned reported_ = 0;  // the tenths (or unsized steps) already reported
};

}  // namespace vimo
