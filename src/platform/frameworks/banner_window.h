// The AppKit calls of the ad-hoc support banner, one per step: the application, its delegate, a
// window with a label and a button, the main screen's visible frame and a repeating timer.
// Coordinates are AppKit's: points, origin at the bottom left.
//
// On a Mac these are thin messages to NSApplication, NSWindow, NSTextField, NSButton, NSScreen and
// NSTimer, with the delegate an Objective-C class registered at run time. This host's stand-in
// (banner_window_standin.cpp) shows nothing: it appends every call as one JSON line to
// `banner/calls.jsonl` in the stand-in directory, runs the timer on the calling (main) thread, and
// delivers a press of the button when a file `banner/press` appears there (removing it).
#pragma once

#include <optional>
#include <string_view>

namespace vimo::frameworks {

struct BannerRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// What the application calls back on its main thread.
class BannerDelegate {
 public:
  virtual ~BannerDelegate() = default;
  virtual void did_finish_launching() = 0;  // applicationDidFinishLaunching:
  virtual void end_support() = 0;           // the button's action, endSupport:
  virtual void tick() = 0;                  // the timer's action, tick:
};

// Views and windows are referred to by small handles the toolkit hands out.
using BannerView = int;

class BannerToolkit {
 public:
  virtual ~BannerToolkit() = default;

  virtual bool is_main_thread() = 0;
  // NSApplication sharedApplication, setActivationPolicy: accessory.
  virtual void set_activation_policy_accessory() = 0;
  // The delegate class under this name, registered once per process (reused when it exists).
  virtual void register_delegate_class(std::string_view class_name) = 0;
  // setDelegate: and run: returns once the application terminates.
  virtual void run(BannerDelegate& delegate) = 0;
  virtual void terminate() = 0;

  virtual BannerView make_label(std::string_view text) = 0;  // labelWithString:
  // buttonWithTitle:target:action:, the target the delegate and the action endSupport:.
  virtual BannerView make_button(std::string_view title) = 0;
  virtual void set_frame(BannerView view, BannerRect frame) = 0;
  virtual void set_autoresizing_mask(BannerView view, unsigned mask) = 0;
  virtual void set_string_value(BannerView label, std::string_view text) = 0;
  virtual void set_has_destructive_action(BannerView button, bool destructive) = 0;
  virtual void set_title(BannerView button, std::string_view title) = 0;
  virtual void set_enabled(BannerView button, bool enabled) = 0;

  // initWithContentRect:styleMask:backing:defer: with buffered backing, not deferred.
  virtual BannerView make_window(BannerRect content, unsigned style_mask) = 0;
  virtual void set_released_when_closed(BannerView window, bool released) = 0;
  virtual void set_window_title(BannerView window, std::string_view title) = 0;
  virtual void set_level(BannerView window, int level) = 0;
  virtual void set_collection_behavior(BannerView window, unsigned behavior) = 0;
  virtual void set_movable(BannerView window, bool movable) = 0;
  virtual void set_movable_by_window_background(BannerView window, bool movable) = 0;
  virtual void set_hides_on_deactivate(BannerView window, bool hides) = 0;
  virtual void set_content_min_size(BannerView window, double width, double height) = 0;
  virtual void add_subview(BannerView window, BannerView view) = 0;  // to the content view
  virtual BannerRect window_frame(BannerView window) = 0;
  virtual void set_frame_top_left_point(BannerView window, double x, double y) = 0;
  virtual void order_front_regardless(BannerView window) = 0;

  // NSScreen mainScreen's visibleFrame; none without a main screen.
  virtual std::optional<BannerRect> main_screen_visible_frame() = 0;
  // A repeating NSTimer on the current run loop calling the delegate's tick.
  virtual void schedule_repeating_timer(double interval_seconds) = 0;
};

// This process's toolkit.
BannerToolkit& banner_toolkit();

}  // namespace vimo::frameworks
