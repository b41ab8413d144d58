// Raw desktop pictures for the encode benches: a file of BGRA frames read into memory as RGBA,
// the order the encoders take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace vimo::bench {

// Every whole frame of `frame_bytes` in the file, converted from BGRA to RGBA.
inline std::vector<std::vector<std::uint8_t>> read_rgba_frames(const std::filesystem::path& file,
                                                               std::size_t frame_bytes) {
  std::vector<std::vector<std::uint8_t>> pictures;
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bgra(frame_bytes);
  while (in.read(reinterpret_cast<char*>(bgra.data()), static_cast<std::streamsize>(bgra.size()))) {
    auto& rgba = pictures.emplace_back(bgra.size());
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
      rgba[i] = bgra[i + 2];
      rgba[i + 1] = bgra[i + 1];
      rgba[i + 2] = bgra[i];
      rgba[i + 3] = bgra[i + 3];
    }
  }
  return pictures;
}

}  // namespace vimo::bench
