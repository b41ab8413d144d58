// Streams the screen into a WebRTC session's video track until the viewer goes away. Two halves:
// `run_webrtc_encode_loop`, a task that opens the capture, announces the displays and writes each
// encoded packet to the track; and `run_webrtc_capture`, a blocking thread that paces the frames,
// follows display selections and the target bitrate (and with it the picture size), encodes the
// newest frame and offers the packets to the task through a queue of two, never waiting: when
// the network side falls behind, frames are skipped and counted as dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/base/async_queue.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/base/watch.h"
#include "src/encode/ffmpeg.h"
#include "src/net/agent_sender.h"
#include "src/platform/macos/capture.h"
#include "src/remote_desktop/codec.h"
#include "src/remote_desktop/perf_meter.h"
#include "src/remote_desktop/session_commands.h"
#include "src/webrtc/session.h"

namespace vimo::webrtc {

inline constexpr std::size_t kPacketQueueCapacity = 2;

using EncoderOpener = std::function<Result<encode::VideoEncoder>(const encode::EncoderConfig&)>;

// 1000 / max(fps, 1) ms, integer division.
std::chrono::milliseconds frame_interval(std::uint32_t fps);

// The encode size for a target bitrate: the base size scaled by 0.5 up to 600 kbit/s, by 0.75 up
// to 1200 and not above; each dimension at least 2 and even.
EncodeSize adaptive_encode_size(EncodeSize base, std::uint32_t bitrate_kbps);

// What the capture thread owns.
struct WebRtcCaptureContext {
  platform::ScreenCapture capture;
  WatchReceiver<std::uint32_t> display_selection;
  std::shared_ptr<std::atomic<bool>> stop;
  QueueSender<encode::EncodedPacket> packets;
  std::shared_ptr<std::atomic<std::size_t>> queued;  // packets in the queue, kept by both ends
  std::shared_ptr<PerfMeter> perf;
  std::shared_ptr<BitrateState> bitrate_state;
  AgentSender sender;
  std::string device_id;
  std::string session_id;
  EncodeSize capture_size;
  EncodeSize encode_size;  // of the first encoder
  std::uint32_t fps = 0;
  EncodeSize target_size;
  EncodeSize base_size;
  VideoCodec codec = VideoCodec::H264Software;
  // The runtime the thread enters to switch displays, grab frames and send reports.
  boost::asio::any_io_executor runtime;
  EncoderOpener open_encoder;  // open_encoder_for_codec when empty
};

// The body of the capture thread.
void run_webrtc_capture(WebRtcCaptureContext context);

// What the loop may be given besides the session (tests shorten waits and replace the encoder).
struct EncodeLoopOptions {
  LinuxCaptureBackend backend = LinuxCaptureBackend::Auto;
  platform::CaptureOptions capture;
  EncoderOpener open_encoder;
  std::shared_ptr<PerfMeter> perf;  // a new meter when null
  // The longest the loop waits at its end for the capture thread: one bounded send of the
  // thread's and the tick after it, with room to spare.
  std::chrono::steady_clock::duration join_limit = 2 * kSessionSendLimit;
};

// Returns when the viewer has gone or the capture thread has ended (success), or with the error
// of a failed set-up or sample write. The capture thread runs on `blocking`.
Task<Status> run_webrtc_encode_loop(boost::asio::thread_pool& blocking, WebRtcSession session, std::string device_id,
                                    std::string session_id, AgentSender sender,
                                    WatchReceiver<std::uint32_t> display_selection, EncodeLoopOptions options = {});

}  // namespace vimo::webrtc
