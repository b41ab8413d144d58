#include "src/platform/macos/capture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/block_on.h"
#include "src/base/runtime.h"
#include "src/logging/logging.h"
#include "src/platform/frameworks/displays.h"
#include "src/platform/frameworks/frame_pattern.h"
#include "src/platform/macos/permissions.h"
#include "src/platform/macos/pixel_swap.h"

#include "tests/src/platform/macos/simulated_mac.h"
#include "tests/support/eventually.h"

namespace vimo::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sck = frameworks::sck;

// A pixel buffer with chosen bytes.
class FakePixelBuffer final : public sck::PixelBuffer {
 public:
  FakePixelBuffer(std::size_t w, std::size_t h, std::size_t stride, std::vector<std::uint8_t> bytes)
      : w_(w), h_(h), stride_(stride), bytes_(std::move(bytes)) {}
  std::int32_t lock_base_address(std::uint32_t flags) override {
    lock_flags = flags;
    locked = fail_lock ? locked : locked + 1;
    return fail_lock ? -6660 : 0;
  }
  std::int32_t unlock_base_address(std::uint32_t) override {
    --locked;
    return 0;
  }
  std::size_t width() const override { return w_; }
  std::size_t height() const override { return h_; }
  std::size_t bytes_per_row() const override { return stride_; }
  const void* base_address() const override { return locked > 0 && !null_base ? bytes_.data() : nullptr; }

  int locked = 0;
  std::uint32_t lock_flags = 0;
  bool fail_lock = false;
  bool null_base = false;

 private:
  std::size_t w_, h_, stride_;
  std::vector<std::uint8_t> bytes_;
};

TEST(SampleBuffer, PaddedBgraRowsComeOutAsTightRgba) {
  // 3 × 2 pixels, rows of 16 bytes: 12 of pixels, 4 of padding (0xEE) that must never be copied.
  std::vector<std::uint8_t> bytes;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const auto v = static_cast<std::uint8_t>(16 * (y * 3 + x));
      bytes.insert(bytes.end(), {v, static_cast<std::uint8_t>(v + 1), static_cast<std::uint8_t>(v + 2),
                                 static_cast<std::uint8_t>(v + 3)});  // B, G, R, A
    }
    bytes.insert(bytes.end(), {0xEE, 0xEE, 0xEE, 0xEE});
  }
  auto buffer = std::make_shared<FakePixelBuffer>(3, 2, 16, bytes);
  LatestFrameSlot slot;
  on_sample_buffer(slot, sck::SampleBuffer{buffer}, sck::OutputType::Screen);
  auto frame = slot.take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 3u);
  EXPECT_EQ(frame->height, 2u);
  ASSERT_EQ(frame->rgba.size(), 3u * 2 * 4);
  for (int i = 0; i < 6; ++i) {
    const auto v = static_cast<std::uint8_t>(16 * i);
    EXPECT_EQ(frame->rgba[i * 4 + 0], v + 2) << i;  // R
    EXPECT_EQ(frame->rgba[i * 4 + 1], v + 1) << i;  // G
    EXPECT_EQ(frame->rgba[i * 4 + 2], v) << i;      // B
    EXPECT_EQ(frame->rgba[i * 4 + 3], v + 3) << i;  // A, unchanged
  }
  EXPECT_EQ(buffer->locked, 0);
  EXPECT_EQ(buffer->lock_flags, sck::kLockReadOnly);
  EXPECT_LE(std::chrono::system_clock::now() - frame->captured_at, 5s);
}

// A frame's bytes are one block of its own: a copy is independent of the original, a move takes the
// block (the same memory, the source left empty), and a resize keeps the bytes both sizes share.
TEST(SampleBuffer, FrameBytesCopyMoveAndResizeKeepTheirBytes) {
  const std::array<std::uint8_t, 6> pixels{1, 2, 3, 4, 5, 6};
  FrameBytes original(pixels.begin(), pixels.end());
  FrameBytes copy = original;
  copy[0] = 9;
  EXPECT_EQ(original[0], 1);
  EXPECT_NE(copy.data(), original.data());

  const std::uint8_t* block = original.data();
  FrameBytes moved = std::move(original);
  EXPECT_EQ(moved.data(), block);
  EXPECT_TRUE(original.empty());  // NOLINT: the moved-from state is part of the contract

  moved.resize(3);
  EXPECT_EQ(std::vector<std::uint8_t>(moved.begin(), moved.end()), (std::vector<std::uint8_t>{1, 2, 3}));
  moved.resize(8);
  ASSERT_EQ(moved.size(), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(moved.begin(), moved.begin() + 3), (std::vector<std::uint8_t>{1, 2, 3}));
  moved.resize(0);
  EXPECT_TRUE(moved.empty());

  // Frames of a slot's stream come from its pool; their copies do too, and go back to it.
  LatestFrameSlot slot;
  FrameBytes pooled = slot.frame_bytes(64);
  std::memset(pooled.data(), 7, pooled.size());
  const std::uint8_t* pooled_block = nullptr;
  {
    FrameBytes pooled_copy = pooled;
    EXPECT_EQ(std::count(pooled_copy.begin(), pooled_copy.end(), 7), 64);
    pooled_block = pooled_copy.data();
  }
  EXPECT_EQ(slot.frame_bytes(64).data(), pooled_block);
}

// A dropped frame's memory serves the stream's next frame of its size, and the next frame's
// pixels are its own in every byte (none is left over from the frame that had the memory).
TEST(SampleBuffer, FramesReuseTheMemoryOfDroppedFramesOfTheirSize) {
  LatestFrameSlot slot;
  const auto sample = [&](std::size_t w, std::size_t h, std::uint8_t value) {
    auto buffer = std::make_shared<FakePixelBuffer>(w, h, w * 4, std::vector<std::uint8_t>(w * h * 4, value));
    on_sample_buffer(slot, sck::SampleBuffer{buffer}, sck::OutputType::Screen);
    auto frame = slot.take();
    EXPECT_TRUE(frame);
    return frame ? std::move(*frame) : CapturedFrame{};
  };
  const void* first = nullptr;
  {
    CapturedFrame f = sample(64, 32, 7);
    first = f.rgba.data();
  }
  CapturedFrame again = sample(64, 32, 9);
  EXPECT_EQ(static_cast<const void*>(again.rgba.data()), first);
  EXPECT_EQ(std::count(again.rgba.begin(), again.rgba.end(), 9), 64 * 32 * 4);
  // Another size, while a frame of the old size is still held.
  CapturedFrame other = sample(16, 8, 5);
  EXPECT_EQ(other.rgba.size(), 16u * 8 * 4);
  EXPECT_EQ(std::count(other.rgba.begin(), other.rgba.end(), 5), 16 * 8 * 4);
}

TEST(SampleBuffer, UnusableSamplesStoreNothing) {
  const std::vector<std::uint8_t> four(64, 1);
  LatestFrameSlot slot;
  auto ok = std::make_shared<FakePixelBuffer>(2, 2, 8, four);
  on_sample_buffer(slot, sck::SampleBuffer{ok}, sck::OutputType::Audio);
  on_sample_buffer(slot, sck::SampleBuffer{nullptr}, sck::OutputType::Screen);
  on_sample_buffer(slot, sck::SampleBuffer{std::make_shared<FakePixelBuffer>(0, 2, 8, four)}, sck::OutputType::Screen);
  on_sample_buffer(slot, sck::SampleBuffer{std::make_shared<FakePixelBuffer>(2, 0, 8, four)}, sck::OutputType::Screen);
  auto null_base = std::make_shared<FakePixelBuffer>(2, 2, 8, four);
  null_base->null_base = true;
  on_sample_buffer(slot, sck::SampleBuffer{null_base}, sck::OutputType::Screen);
  // Rows shorter than their pixels would be read past their end.
  on_sample_buffer(slot, sck::SampleBuffer{std::make_shared<FakePixelBuffer>(4, 2, 8, four)}, sck::OutputType::Screen);
  auto no_lock = std::make_shared<FakePixelBuffer>(2, 2, 8, four);
  no_lock->fail_lock = true;
  on_sample_buffer(slot, sck::SampleBuffer{no_lock}, sck::OutputType::Screen);
  EXPECT_FALSE(slot.take());
  EXPECT_EQ(null_base->locked, 0);  // unlocked again
}

// The vector swap and the plain one give the same bytes for every length (whole vectors, the
// four-pixel steps and the single pixels after them) and at any alignment of either end, and
// write nothing past the pixels they were given.
TEST(PixelSwap, VectorAndPlainPathsGiveTheSameBytes) {
  if (!bgra_to_rgba_is_vectorised()) GTEST_SKIP() << "this processor runs the plain swap only";
  std::vector<std::uint8_t> source(4 * 1100 + 16);
  std::uint32_t seed = 12345;
  for (auto& b : source) {
    seed = seed * 1103515245U + 12345U;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  struct Case {
    std::size_t pixels, in_offset, out_offset;
  };
  for (const Case c : {Case{0, 0, 0}, Case{1, 0, 0}, Case{3, 1, 0}, Case{4, 0, 3}, Case{5, 2, 2}, Case{15, 0, 0},
                       Case{16, 0, 0}, Case{17, 3, 1}, Case{20, 0, 0}, Case{31, 1, 1}, Case{64, 0, 0}, Case{67, 2, 3},
                       Case{1083, 1, 2}, Case{1100, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.pixels << " pixels, offsets " << c.in_offset << ", " << c.out_offset);
    std::vector<std::uint8_t> vector_out(4 * c.pixels + 16, 0xA5);
    std::vector<std::uint8_t> plain_out = vector_out;
    bgra_to_rgba(source.data() + c.in_offset, vector_out.data() + c.out_offset, c.pixels);
    bgra_to_rgba_plain(source.data() + c.in_offset, plain_out.data() + c.out_offset, c.pixels);
    EXPECT_EQ(vector_out, plain_out);
    for (std::size_t i = 0; i < c.pixels; ++i) {
      const std::uint8_t* in = source.data() + c.in_offset + i * 4;
      const std::uint8_t* out = plain_out.data() + c.out_offset + i * 4;
      ASSERT_EQ((std::array{out[0], out[1], out[2], out[3]}), (std::array{in[2], in[1], in[0], in[3]})) << i;
    }
    const auto written_end = vector_out.begin() + static_cast<std::ptrdiff_t>(c.out_offset + 4 * c.pixels);
    EXPECT_EQ(std::count(vector_out.begin(), vector_out.begin() + static_cast<std::ptrdiff_t>(c.out_offset), 0xA5),
              static_cast<std::ptrdiff_t>(c.out_offset));
    EXPECT_EQ(std::count(written_end, vector_out.end(), 0xA5), static_cast<std::ptrdiff_t>(16 - c.out_offset));
  }
}

TEST(LatestFrameSlot, KeepsOnlyTheNewestFrameAndGivesItOnce) {
  LatestFrameSlot slot;
  slot.store(CapturedFrame{{}, {}, 1, 1});
  slot.store(CapturedFrame{{}, {}, 2, 2});
  auto f = slot.take();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 2u);
  EXPECT_FALSE(slot.take());
}

class CaptureTest : public ::testing::Test {
 protected:
  std::optional<CapturedFrame> next(ScreenCapture& c) { return block_on(rt->executor(), c.next_frame()); }

  testing::SimulatedMac mac;
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
};

TEST_F(CaptureTest, OneFrameIsGivenOnceThenTheWaitEnds) {
  mac.set_displays(R"({"displays": [{"id": 7, "capture_size": [64, 48], "frames": 1}]})");
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, mac.options());
  ASSERT_FALSE(capture.error()) << *capture.error();
  EXPECT_EQ(capture.current_display(), 7u);
  auto first = next(capture);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 64u);
  EXPECT_EQ(first->height, 48u);
  EXPECT_EQ(first->rgba.size(), 64u * 48 * 4);
  const auto start = Clock::now();
  EXPECT_FALSE(next(capture));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 10s);
}

TEST_F(CaptureTest, FramesAreTheDisplaysPictureInRgba) {
  mac.set_displays(R"({"displays": [{"id": 3, "capture_size": [320, 200], "row_padding": 48}]})");
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, mac.options());
  ASSERT_FALSE(capture.error()) << *capture.error();
  auto frame = next(capture);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->rgba.size(), 320u * 200 * 4);
  auto stamp = frameworks::read_stamp(frame->rgba.data(), 320, 200, 320 * 4, 4);
  ASSERT_TRUE(stamp);
  // The same picture drawn directly, converted to RGBA, matches outside the stamp's time bits.
  std::vector<std::uint8_t> bgra(320 * 200 * 4);
  frameworks::render_frame(frameworks::FramePicture::Desktop, 3, stamp->frame, stamp->produced_us, 320, 200, 320 * 4,
                           bgra.data());
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    ASSERT_EQ(frame->rgba[i], bgra[i + 2]) << i;
    ASSERT_EQ(frame->rgba[i + 2], bgra[i]) << i;
  }
}

TEST_F(CaptureTest, FramesComeNewestOnlyAndNeverTwice) {
  mac.set_displays(R"({"displays": [{"id": 1, "capture_size": [320, 200]}]})");
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, mac.options());
  ASSERT_FALSE(capture.error());
  std::optional<std::uint32_t> last;
  for (int i = 0; i < 12; ++i) {
    auto frame = next(capture);
    ASSERT_TRUE(frame);
    auto stamp = frameworks::read_stamp(frame->rgba.data(), 320, 200, 320 * 4, 4);
    ASSERT_TRUE(stamp);
    if (last) {
      EXPECT_GT(stamp->frame, *last);
    }
    last = stamp->frame;
    if (i == 5) std::this_thread::sleep_for(100ms);  // a slow reader misses frames, never gets old ones
  }
}

TEST_F(CaptureTest, BlackAndReplayedDisplays) {
  // Two raw BGRA frames of 4 × 2, each pixel (frame, index, 7, 255).
  const auto file = mac.path() / "replay.bgra";
  std::string raw;
  for (int f = 0; f < 2; ++f) {
    for (int i = 0; i < 8; ++i) raw += {static_cast<char>(f), static_cast<char>(i), 7, static_cast<char>(255)};
  }
  vimo::testing::write_file(file, raw);
  mac.set_displays(R"({"displays": [{"id": 1, "capture_size": [64, 40], "content": "black"},
                                    {"id": 2, "capture_size": [4, 2], "content": "replay",
                                     "replay": {"file": ")" +
                   file.string() + R"(", "width": 4, "height": 2}}]})");
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, mac.options());
  ASSERT_EQ(capture.current_display(), 1u);
  auto black = next(capture);
  ASSERT_TRUE(black);
  for (std::size_t i = 0; i < black->rgba.size(); i += 4) {
    ASSERT_EQ(black->rgba[i] | black->rgba[i + 1] | black->rgba[i + 2], 0);
    ASSERT_EQ(black->rgba[i + 3], 255);
  }
  ASSERT_TRUE(capture.select_capture_display(2).ok());
  auto replayed = next(capture);
  ASSERT_TRUE(replayed);
  ASSERT_EQ(replayed->rgba.size(), 4u * 2 * 4);
  const std::uint8_t f = replayed->rgba[2];  // B of the first pixel: the frame index
  ASSERT_LT(f, 2);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(replayed->rgba[i * 4 + 0], 7);
    EXPECT_EQ(replayed->rgba[i * 4 + 1], i);
    EXPECT_EQ(replayed->rgba[i * 4 + 2], f);
  }

  // A file cut short while it is replayed gives no more frames, and no fault.
  std::filesystem::resize_file(file, 16);
  EXPECT_TRUE(vimo::testing::eventually([&] { return !next(capture); }, 10s));
}

TEST_F(CaptureTest, WithoutAStreamNextFrameGivesNoneAfterTheIdleWait) {
  mac.grant(false, false);
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, mac.options());
  ASSERT_TRUE(capture.error());
  const auto start = Clock::now();
  EXPECT_FALSE(next(capture));
  EXPECT_GE(Clock::now() - start, 33ms);
}

TEST_F(CaptureTest, UnavailableCapturesCarryTheirReason) {
  struct Case {
    const char* name;
    const char* version;
    bool screen_recording;
    const char* displays;
    std::string error;
  };
  const Case cases[] = {
      {"too old", "12.2.1", true, "{}", std::string(kScreenCaptureVersionText)},
      {"unknown version", "garbage", true, "{}", std::string(kScreenCaptureVersionText)},
      {"no screen recording", "14.5", false, "{}", std::string(kScreenRecordingText)},
      {"probe fails", "14.5", true, R"({"faults": {"probe": "fail"}})", std::string(kScreenRecordingText)},
      {"probe unanswered", "14.5", true, R"({"faults": {"probe": "hang"}})", std::string(kScreenRecordingText)},
      {"probe without content", "14.5", true, R"({"faults": {"probe": "no_content"}})",
       std::string(kScreenRecordingText)},
      {"start fails", "14.5", true, R"({"displays": [{"id": 1}], "faults": {"start": "fail"}})",
       "ScreenCaptureKit failed to start: startCapture failed: Failed to start the stream"},
      {"start unanswered", "14.5", true, R"({"displays": [{"id": 1}], "faults": {"start": "hang"}})",
       "ScreenCaptureKit failed to start: startCaptureWithCompletionHandler did not respond within 5s"},
      {"output refused", "14.5", true, R"({"displays": [{"id": 1}], "faults": {"start": "add_output"}})",
       "ScreenCaptureKit failed to start: addStreamOutput:type:sampleHandlerQueue:error: Error "
       "Domain=com.apple.ScreenCaptureKit.SCStreamErrorDomain Code=-3802 \"The stream output could not be added\""},
  };
  for (const auto& c : cases) {
    mac.set_version(c.version);
    mac.grant(c.screen_recording, true);
    mac.set_displays(c.displays);
    auto capture = open_screen_capture(LinuxCaptureBackend::Auto, mac.options());
    ASSERT_TRUE(capture.error()) << c.name;
    EXPECT_EQ(*capture.error(), c.error) << c.name;
    EXPECT_TRUE(capture.displays().empty()) << c.name;
    EXPECT_FALSE(capture.current_display()) << c.name;
    EXPECT_FALSE(capture.virtual_display()) << c.name;
  }
}

TEST_F(CaptureTest, TheProbesReasonIsLogged) {
  mac.grant(false, true);
  log::CapturedLog log("warn");
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, mac.options());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN ScreenCaptureKit shareable-content probe failed reason=The user declined TCCs"),
            std::string::npos)
      << lines[0];
}

TEST_F(CaptureTest, ShareableContentErrorsAreTheFrameworksTexts) {
  mac.set_displays(R"({"faults": {"probe": "hang"}})");
  const auto start = Clock::now();
  auto hung = fetch_shareable_content(100ms);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().plain_text(), "shareable content completion handler did not respond within 5s");
  EXPECT_GE(Clock::now() - start, 100ms);
  mac.set_displays(R"({"faults": {"probe": "no_content"}})");
  auto empty = fetch_shareable_content(1s);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().plain_text(), "SCShareableContent returned no content");
}

TEST_F(CaptureTest, TheMainDisplayIsCapturedWhereverItIsListed) {
  mac.set_displays(R"({"displays": [{"id": 5, "capture_size": [64, 40]}, {"id": 9, "capture_size": [80, 50]}],
                      "main": 9})");
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, mac.options());
  ASSERT_FALSE(capture.error()) << *capture.error();
  EXPECT_EQ(capture.current_display(), 9u);
  ASSERT_EQ(capture.displays().size(), 2u);
  EXPECT_EQ(capture.displays()[0].id, 5u);
  EXPECT_FALSE(capture.displays()[0].is_primary);
  EXPECT_TRUE(capture.displays()[1].is_primary);
  auto frame = next(capture);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 80u);

  // A main display that is not shareable: the first shareable one is captured.
  mac.set_displays(R"({"displays": [{"id": 5, "capture_size": [64, 40]},
                                    {"id": 9, "capture_size": [80, 50], "shareable": false}], "main": 9})");
  auto other = open_screen_capture(LinuxCaptureBackend::Auto, mac.options());
  ASSERT_FALSE(other.error()) << *other.error();
  EXPECT_EQ(other.current_display(), 5u);
}

TEST_F(CaptureTest, NoDisplayMakesAVirtualDisplayAndStreamsOnIt) {
  mac.set_displays(R"({"displays": []})");
  const auto start = Clock::now();
  auto options = mac.options();
  options.timings.frame_wait = std::chrono::seconds(5);  // a full-size first frame, on a busy machine
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, options);
  ASSERT_FALSE(capture.error()) << *capture.error();
  EXPECT_GE(Clock::now() - start, 250ms);  // the settle pause
  ASSERT_TRUE(capture.virtual_display());
  EXPECT_EQ(capture.current_display(), capture.virtual_display()->display_id());
  ASSERT_EQ(capture.displays().size(), 1u);
  EXPECT_EQ(capture.displays()[0].width, 1920u);
  EXPECT_EQ(capture.displays()[0].height, 1080u);
  EXPECT_TRUE(capture.displays()[0].is_primary);
  auto frame = next(capture);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1920u);
}

TEST_F(CaptureTest, AFailedVirtualDisplayMeansNoPauseAndTheNoDisplayText) {
  mac.set_displays(R"({"displays": [], "faults": {"missing_class": "CGVirtualDisplayMode"}})");
  auto options = mac.options();
  options.timings.settle = 5s;  // would show if it were slept
  log::CapturedLog log("warn");
  const auto start = Clock::now();
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, options);
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(capture.error());
  EXPECT_EQ(*capture.error(), kNoDisplayText);
  EXPECT_FALSE(capture.virtual_display());
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("SCShareableContent reported zero displays; ensuring headless virtual display"),
            std::string::npos);
  EXPECT_NE(lines[1].find("could not create CGVirtualDisplay"), std::string::npos);
  // The second probe still ran.
  EXPECT_NE(lines[2].find("SCShareableContent still reported zero displays after virtual display"), std::string::npos);
}

TEST_F(CaptureTest, AStartFailureOnTheVirtualDisplayRemovesIt) {
  mac.set_displays(R"({"displays": [], "faults": {"start": "fail"}})");
  auto options = mac.options();
  options.timings.settle = 1ms;
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, options);
  ASSERT_TRUE(capture.error());
  EXPECT_FALSE(capture.virtual_display());
  std::uint32_t active = 99;
  ASSERT_EQ(frameworks::cg_get_active_display_count(active), 0);
  EXPECT_EQ(active, 0u);
}

TEST_F(CaptureTest, SwitchingDisplays) {
  mac.set_displays(R"({"displays": [{"id": 1, "capture_size": [64, 40]}, {"id": 2, "capture_size": [96, 60]}]})");
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, mac.options());
  ASSERT_EQ(capture.current_display(), 1u);

  // The display already captured and an id nobody shares change nothing.
  auto same = capture.select_capture_display(1);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same);
  auto unknown = capture.select_capture_display(42);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(capture.current_display(), 1u);

  // A failed switch keeps the old stream and its frames.
  mac.set_displays(R"({"displays": [{"id": 1, "capture_size": [64, 40]}, {"id": 2, "capture_size": [96, 60]}],
                      "faults": {"start": "fail"}})");
  auto failed = capture.select_capture_display(2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().plain_text(), "startCapture failed: Failed to start the stream");
  EXPECT_EQ(capture.current_display(), 1u);
  (void)next(capture);  // possibly a frame from before the attempt
  auto still = next(capture);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->width, 64u);

  // A probe that fails is the switch's error.
  mac.grant(false, true);
  auto refused = capture.select_capture_display(2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(capture.current_display(), 1u);

  mac.grant(true, true);
  mac.set_displays(R"({"displays": [{"id": 1, "capture_size": [64, 40]}, {"id": 2, "capture_size": [96, 60]}]})");
  auto switched = capture.select_capture_display(2);
  ASSERT_TRUE(switched.ok()) << switched.error().chain_text();
  EXPECT_TRUE(*switched);
  EXPECT_EQ(capture.current_display(), 2u);
  auto frame = next(capture);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 96u);
}

TEST_F(CaptureTest, AnUnavailableCaptureStreamsOnceTheDisplayIsShareable) {
  mac.grant(false, true);
  mac.set_displays(R"({"displays": [{"id": 4, "capture_size": [64, 40]}]})");
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, mac.options());
  ASSERT_TRUE(capture.error());
  mac.grant(true, true);
  auto switched = capture.select_capture_display(4);
  ASSERT_TRUE(switched.ok());
  EXPECT_TRUE(*switched);
  EXPECT_FALSE(capture.error());
  EXPECT_EQ(capture.displays().size(), 1u);
  EXPECT_TRUE(next(capture));
}

TEST_F(CaptureTest, FramesChangeSizeWhenTheDisplayDoes) {
  mac.set_displays(R"({"displays": [{"id": 1, "capture_size": [64, 40], "resize_after": 2, "resize_to": [48, 30],
                                     "fps": 200}]})");
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, mac.options());
  ASSERT_FALSE(capture.error());
  bool resized = false;
  for (int i = 0; i < 50 && !resized; ++i) {
    auto f = next(capture);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->rgba.size(), std::size_t{f->width} * f->height * 4);
    resized = f->width == 48 && f->height == 30;
  }
  EXPECT_TRUE(resized);
}

TEST_F(CaptureTest, ReleasingTheCaptureRemovesItsVirtualDisplay) {
  mac.set_displays(R"({"displays": []})");
  auto options = mac.options();
  options.timings.settle = 1ms;
  log::CapturedLog log("info");
  {
    auto capture = open_screen_capture(LinuxCaptureBackend::Auto, options);
    ASSERT_TRUE(capture.virtual_display());
  }
  std::uint32_t active = 99;
  ASSERT_EQ(frameworks::cg_get_active_display_count(active), 0);
  EXPECT_EQ(active, 0u);
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("INFO removing headless virtual display (session ended) display_id="), std::string::npos)
      << lines.back();
}

}  // namespace
}  // namespace vimo::platform
