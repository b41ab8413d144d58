// A private simulated Mac for one test: the stand-in state in a temporary directory, and an
// `sw_vers` of its own.
#pragma once

#include <string>
#include <string_view>

#include "src/platform/frameworks/standin_directory.h"
#include "src/platform/macos/capture.h"

#include "tests/support/temp_dir.h"

namespace vimo::platform::testing {

class SimulatedMac {
 public:
  SimulatedMac() : scoped_(dir_.path()) {
    set_version("14.5");
    grant(true, true);
  }

  void set_displays(std::string_view json) { vimo::testing::write_file(dir_ / "displays.json", json); }
  void set_version(std::string_view version) {
    vimo::testing::write_executable(dir_ / "sw_vers", "#!/bin/sh\necho '" + std::string(version) + "'\n");
  }
  void grant(bool screen_recording, bool accessibility, bool preflight_symbol = true, bool request_symbol = true) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    vimo::testing::write_file(dir_ / "tcc.json", std::string("{\"screen_recording\": ") + b(screen_recording) +
                                                     ", \"accessibility\": " + b(accessibility) +
                                                     ", \"preflight_symbol\": " + b(preflight_symbol) +
                                                     ", \"request_symbol\": " + b(request_symbol) + "}");
  }
  std::string requests() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "tcc_requests", ec)) return "0";
    auto text = vimo::testing::read_file(dir_ / "tcc_requests");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::filesystem::path sw_vers() const { return dir_ / "sw_vers"; }
  std::filesystem::path path() const { return dir_.path(); }

  // Short waits, so that a test never sits out a real time-out.
  CaptureOptions options() const {
    CaptureOptions o;
    o.sw_vers = sw_vers();
    o.timings.framework_wait = std::chrono::milliseconds(300);
    o.timings.settle = std::chrono::milliseconds(250);
    o.timings.frame_wait = std::chrono::milliseconds(300);
    o.timings.idle_wait = std::chrono::milliseconds(33);
    return o;
  }

 private:
  vimo::testing::TempDir dir_;
  frameworks::ScopedStandinDirectory scoped_;
};

}  // namespace vimo::platform::testing
