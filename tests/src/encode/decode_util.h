// Decodes encoded packets back to pictures with FFmpeg's own decoders, so tests can look at what
// an encoder made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include "src/encode/ffmpeg.h"

namespace vimo::testing {

// The luma plane of one decoded picture, rows without padding.
struct LumaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> luma;
  int at(std::uint32_t x, std::uint32_t y) const { return luma[static_cast<std::size_t>(y) * width + x]; }
};

inline std::vector<LumaPicture> decode_luma(const std::string& decoder_name,
                                            const std::vector<encode::EncodedPacket>& packets) {
  std::vector<LumaPicture> pictures;
  const AVCodec* decoder = avcodec_find_decoder_by_name(decoder_name.c_str());
  EXPECT_NE(decoder, nullptr) << decoder_name;
  if (decoder == nullptr) return pictures;
  auto free_context = [](AVCodecContext* c) { avcodec_free_context(&c); };
  std::unique_ptr<AVCodecContext, decltype(free_context)> context(avcodec_alloc_context3(decoder), free_context);
  EXPECT_EQ(avcodec_open2(context.get(), decoder, nullptr), 0);
  auto free_frame = [](AVFrame* f) { av_frame_free(&f); };
  std::unique_ptr<AVFrame, decltype(free_frame)> frame(av_frame_alloc(), free_frame);
  auto free_packet = [](AVPacket* p) { av_packet_free(&p); };
  std::unique_ptr<AVPacket, decltype(free_packet)> packet(av_packet_alloc(), free_packet);

  auto receive = [&] {
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      LumaPicture picture{static_cast<std::uint32_t>(frame->width), static_cast<std::uint32_t>(frame->height), {}};
      for (int y = 0; y < frame->height; ++y) {
        const std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        picture.luma.insert(picture.luma.end(), row, row + frame->width);
      }
      pictures.push_back(std::move(picture));
      av_frame_unref(frame.get());
    }
  };
  for (const auto& p : packets) {
    std::vector<std::uint8_t> bytes = p.data;
    bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = bytes.data();
    packet->size = static_cast<int>(p.data.size());
    EXPECT_EQ(avcodec_send_packet(context.get(), packet.get()), 0);
    receive();
  }
  avcodec_send_packet(context.get(), nullptr);
  receive();
  return pictures;
}

}  // namespace vimo::testing
