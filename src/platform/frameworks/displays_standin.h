// The simulated Mac's displays as the display, screen-capture and virtual-display stand-ins share
// them: `displays.json` in the stand-in directory (see displays.h) plus the virtual displays this
// process has made. Not part of any framework interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/platform/frameworks/displays.h"
#include "src/platform/frameworks/frame_pattern.h"

namespace vimo::frameworks::standin {

struct ReplaySource {
  std::filesystem::path file;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct SimulatedDisplay {
  std::uint32_t id = 0;
  CgRect bounds;
  std::uint32_t capture_width = 0;
  std::uint32_t capture_height = 0;
  std::uint32_t row_padding = 64;
  bool shareable = true;
  FramePicture picture = FramePicture::Desktop;
  std::optional<ReplaySource> replay;
  double fps = 60;
  std::optional<std::uint64_t> frames;
  bool on_request = false;  // frames go out as they are handed out, not by the clock
  std::optional<std::uint64_t> resize_after;
  std::uint32_t resize_width = 0;
  std::uint32_t resize_height = 0;
  bool is_virtual = false;
};

struct Faults {
  std::string probe;
  std::string start;
  std::string missing_class;
  bool apply_settings = true;
  std::string queue;
};

struct SimulatedMac {
  std::vector<SimulatedDisplay> displays;  // the file's, then the virtual ones
  std::optional<std::uint32_t> main;
  std::optional<std::uint32_t> active_count;
  std::optional<std::int32_t> active_count_error;
  Faults faults;
};

// Reads the state anew.
SimulatedMac read_simulated_mac();

// The display of that id, if active.
std::optional<SimulatedDisplay> find_display(const SimulatedMac& mac, std::uint32_t id);

// Virtual displays of this process: one appears with its id and size, and goes with remove.
std::uint32_t add_virtual_display(std::uint32_t width, std::uint32_t height);
void remove_virtual_display(std::uint32_t id);

// For displays of the stand-in directory now in force whose delivery is "on_request": lets their
// screen-capture streams deliver `count` more frames. Frames handed out before a stream starts
// wait for it; each stand-in directory (each test's own) counts its own.
void hand_out_frames(std::uint32_t display_id, std::uint64_t count = 1);

}  // namespace vimo::frameworks::standin
