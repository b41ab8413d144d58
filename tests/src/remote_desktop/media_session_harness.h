// Running a relayed or chunk-stream session in-process on the screen-capture stand-in: a
// stand-in directory with the grant and the displays a test writes, a runtime, and a drain of the
// session's outgoing queue that hands every message to the test until the session ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "shared/messages/agent_message.h"
#include "src/base/block_on.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"
#include "src/platform/frameworks/displays_standin.h"
#include "src/platform/frameworks/standin_directory.h"
#include "src/platform/macos/capture.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo::testing {

inline std::vector<std::uint8_t> decode_base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << "not Base64";
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes the padding stands for.
  if (text.size() >= 1 && text.back() == '=') out.pop_back();
  if (text.size() >= 2 && text[text.size() - 2] == '=') out.pop_back();
  return out;
}

// Raw BGRA frames for a replayed display: `black` black frames, then `content` frames of noise
// that differ from each other.
inline void write_replay(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                         std::uint32_t black, std::uint32_t content) {
  const std::size_t frame = std::size_t{width} * height * 4;
  std::string bytes;
  bytes.reserve(frame * (black + content));
  for (std::uint32_t f = 0; f < black; ++f) {
    for (std::size_t i = 0; i < frame; i += 4) bytes.append("\0\0\0\xff", 4);
  }
  std::mt19937 random(7);
  for (std::uint32_t f = 0; f < content; ++f) {
    for (std::size_t i = 0; i < frame; i += 4) {
      bytes.push_back(static_cast<char>(random() & 0xff));
      bytes.push_back(static_cast<char>(random() & 0xff));
      bytes.push_back(static_cast<char>(random() & 0xff));
      bytes.push_back('\xff');
    }
  }
  write_file(path, bytes);
}

class MediaSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "tcc.json", R"({"screen_recording": true})");
    write_executable(dir_ / "sw_vers", "#!/bin/sh\necho 14.5\n");
    auto runtime = Runtime::create(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
  }
  void TearDown() override { runtime_->shutdown(); }

  void write_displays(const std::string& json) { write_file(dir_ / "displays.json", json); }

  platform::CaptureOptions capture_options() const {
    platform::CaptureOptions options;
    options.sw_vers = dir_ / "sw_vers";
    options.timings.frame_wait = std::chrono::milliseconds(200);
    return options;
  }

  // Starts `session` (given the sending end) and hands every queued message to `on_message`
  // until the session has ended and released its sender; then the session's result.
  template <typename Start>
  Status drain(Start start, const std::function<void(const AgentMessage&)>& on_message,
               std::size_t capacity = kAgentQueueCapacity) {
    auto [tx, rx] = make_agent_queue(capacity);
    std::future<Status> done = start(std::move(tx));
    for (;;) {
      Task<std::optional<AgentMessage>> next = rx.receive();
      std::optional<AgentMessage> message = block_on(runtime_->executor(), std::move(next));
      if (!message) break;
      messages_.push_back(*message);
      on_message(*message);
    }
    return done.get();
  }

  template <typename T>
  std::vector<T> of_kind() const {
    std::vector<T> out;
    for (const auto& m : messages_) {
      if (const auto* k = std::get_if<T>(&m)) out.push_back(*k);
    }
    return out;
  }

  TempDir dir_;
  frameworks::ScopedStandinDirectory standin_{dir_.path()};
  std::unique_ptr<Runtime> runtime_;
  std::vector<AgentMessage> messages_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vimo::testing
