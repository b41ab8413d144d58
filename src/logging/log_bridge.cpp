#include "src/logging/log_bridge.h"

extern "C" {
#include <libavutil/log.h>
}
#include <glib.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include <gst/gst.h>

namespace vimo::log {

namespace {

constexpr std::string_view kFfmpegTarget = "ffmpeg";
constexpr std::string_view kGlibTarget = "glib";
constexpr std::string_view kGstreamerTarget = "gstreamer";

void emit_line(Level level, std::string_view target, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return;
  Subscriber* s = current_subscriber();
  if (s == nullptr || !s->enabled(level, target)) return;
  s->emit(level, target, text, {});
}

// FFmpeg hands lines over in fragments; a line is logged once its line feed arrives.
void ffmpeg_callback(void* avcl, int av_level, const char* format, va_list args) {
  if (av_level > av_log_get_level()) return;
  thread_local std::string pending;
  thread_local int print_prefix = 1;
  char fragment[4096];
  va_list copy;
  va_copy(copy, args);
  int n = av_log_format_line2(avcl, av_level, format, copy, fragment, sizeof fragment, &print_prefix);
  va_end(copy);
  if (n < 0) return;
  pending += fragment;
  if (!pending.empty() && pending.back() == '\n') {
    emit_line(level_of_ffmpeg(av_level), kFfmpegTarget, pending);
    pending.clear();
  }
}

int av_level_for(std::optional<Level> level) {
  if (!level) return AV_LOG_QUIET;
  switch (*level) {
    case Level::Error:
      return AV_LOG_ERROR;
    case Level::Warn:
      return AV_LOG_WARNING;
    case Level::Info:
      return AV_LOG_INFO;
    case Level::Debug:
      return AV_LOG_DEBUG;
    case Level::Trace:
      return AV_LOG_TRACE;
  }
  return AV_LOG_INFO;
}

std::string glib_target(const char* domain) {
  std::string target(kGlibTarget);
  if (domain != nullptr && domain[0] != '\0') {
    target += "::";
    target += domain;
  }
  return target;
}

void glib_handler(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
  emit_line(level_of_glib(flags), glib_target(domain), message != nullptr ? message : "");
}

GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  const char* domain = nullptr;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length >= 0) continue;  // binary values are not text
    if (key == "MESSAGE")
      message = static_cast<const char*>(fields[i].value);
    else if (key == "GLIB_DOMAIN")
      domain = static_cast<const char*>(fields[i].value);
  }
  emit_line(level_of_glib(flags), glib_target(domain), message);
  return G_LOG_WRITER_HANDLED;
}

void gst_log_function(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                      GstDebugMessage* message, gpointer) {
  std::string target(kGstreamerTarget);
  if (category != nullptr) {
    target += "::";
    target += gst_debug_category_get_name(category);
  }
  const gchar* text = gst_debug_message_get(message);
  emit_line(level_of_gstreamer(level), target, text != nullptr ? text : "");
}

GstDebugLevel gst_level_for(std::optional<Level> level) {
  if (!level) return GST_LEVEL_NONE;
  switch (*level) {
    case Level::Error:
      return GST_LEVEL_ERROR;
    case Level::Warn:
      return GST_LEVEL_WARNING;
    case Level::Info:
      return GST_LEVEL_WARNING;  // its FIXME and INFO lines are ours at debug
    case Level::Debug:
      return GST_LEVEL_DEBUG;
    case Level::Trace:
      return GST_LEVEL_TRACE;
  }
  return GST_LEVEL_WARNING;
}

}  // namespace

Level level_of_ffmpeg(int av_level) {
  if (av_level <= AV_LOG_ERROR) return Level::Error;
  if (av_level <= AV_LOG_WARNING) return Level::Warn;
  if (av_level <= AV_LOG_INFO) return Level::Info;
  if (av_level <= AV_LOG_DEBUG) return Level::Debug;
  return Level::Trace;
}

Level level_of_glib(int flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

Level level_of_gstreamer(int level) {
  if (level <= GST_LEVEL_ERROR) return Level::Error;
  if (level <= GST_LEVEL_WARNING) return Level::Warn;
  if (level <= GST_LEVEL_DEBUG) return Level::Debug;  // FIXME, INFO, DEBUG: element chatter
  return Level::Trace;
}

namespace {
std::once_flag g_library_bridges;
std::once_flag g_gstreamer_bridge;
}  // namespace

void install_library_log_bridges(const Filter& filter) {
  std::call_once(g_library_bridges, [&] {
    av_log_set_level(av_level_for(filter.max_level(kFfmpegTarget)));
    av_log_set_callback(ffmpeg_callback);
    g_log_set_default_handler(glib_handler, nullptr);
    g_log_set_writer_func(glib_writer, nullptr, nullptr);
  });
}

void install_gstreamer_log_bridge() {
  std::call_once(g_gstreamer_bridge, [] {
    std::optional<Level> level;
    if (Subscriber* s = current_subscriber()) level = s->filter().max_level(kGstreamerTarget);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(gst_log_function, nullptr, nullptr);
    gst_debug_set_default_threshold(gst_level_for(level));
  });
}

}  // namespace vimo::log
