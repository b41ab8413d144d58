// Writes encoded packets to the files a stream reader expects (raw H.264 and H.265, IVF for VP9,
// the low-overhead OBU stream for AV1) and reads them back with ffprobe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/encode/ffmpeg.h"

#include "tests/support/process.h"

namespace vimo::testing {

enum class StreamFile { AnnexB, Ivf, Obu };

inline void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Packets as one file: back to back, or each behind an IVF frame header.
inline void write_stream_file(const std::filesystem::path& path, StreamFile kind,
                              const std::vector<encode::EncodedPacket>& packets) {
  std::string out;
  if (kind == StreamFile::Ivf) {
    out += "DKIF";
    put_le(out, 0, 2);   // version
    put_le(out, 32, 2);  // header size
    out += "VP90";
    put_le(out, packets.empty() ? 0 : packets.front().width, 2);
    put_le(out, packets.empty() ? 0 : packets.front().height, 2);
    put_le(out, 30, 4);  // time base: 1/30
    put_le(out, 1, 4);
    put_le(out, packets.size(), 4);
    put_le(out, 0, 4);
  }
  std::int64_t index = 0;
  for (const auto& p : packets) {
    if (kind == StreamFile::Ivf) {
      put_le(out, p.data.size(), 4);
      put_le(out, static_cast<std::uint64_t>(index++), 8);
    }
    out.append(reinterpret_cast<const char*>(p.data.data()), p.data.size());
  }
  std::ofstream(path, std::ios::binary) << out;
}

struct ProbedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool key_frame = false;
};

struct ProbedStream {
  std::uint64_t counted_frames = 0;  // ffprobe's own count of the frames it decoded
  std::vector<ProbedFrame> frames;
};

inline ProbedStream probe_stream(const std::filesystem::path& path, const std::string& format) {
  ProbedStream probed;
  auto run = run_process({"/usr/bin/ffprobe", "-v", "error", "-f", format, "-count_frames", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  probed.counted_frames = std::stoull("0" + run.out.substr(0, run.out.find_first_of(",\n")));

  run = run_process({"/usr/bin/ffprobe", "-v", "error", "-f", format, "-show_frames", "-show_entries",
                     "frame=width,height,key_frame", "-of", "csv=p=0", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ProbedFrame frame;
    char comma = 0;
    int key = 0;
    std::istringstream fields(line);
    fields >> key >> comma >> frame.width >> comma >> frame.height;
    frame.key_frame = key != 0;
    probed.frames.push_back(frame);
  }
  return probed;
}

}  // namespace vimo::testing
