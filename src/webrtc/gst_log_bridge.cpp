#include "src/webrtc/gst_log_bridge.h"

#include <glib.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gst/gst.h>

#include "src/logging/log_bridge.h"

namespace vimo::log {

namespace {

constexpr std::string_view kGlibTarget = "glib";
constexpr std::string_view kGstreamerTarget = "gstreamer";

std::string glib_target(const char* domain) {
  std::string target(kGlibTarget);
  if (domain != nullptr && domain[0] != '\0') {
    target += "::";
    target += domain;
  }
  return target;
}

void glib_handler(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
  emit_library_line(level_of_glib(flags), glib_target(domain), message != nullptr ? message : "");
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
  emit_library_line(level_of_glib(flags), glib_target(domain), message);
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
  emit_library_line(level_of_gstreamer(level), target, text != nullptr ? text : "");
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
std::once_flag g_gstreamer_bridge;
}  // namespace

void install_gstreamer_log_bridge() {
  Subscriber* s = current_subscriber();
  if (s == nullptr) return;  // the libraries keep their own output until there is a subscriber
  std::call_once(g_gstreamer_bridge, [s] {
    g_log_set_default_handler(glib_handler, nullptr);
    g_log_set_writer_func(glib_writer, nullptr, nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(gst_log_function, nullptr, nullptr);
    gst_debug_set_default_threshold(gst_level_for(s->filter().max_level(kGstreamerTarget)));
  });
}

}  // namespace vimo::log
