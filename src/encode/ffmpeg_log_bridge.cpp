#include "src/encode/ffmpeg_log_bridge.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/logging/log_bridge.h"

namespace vimo::log {

namespace {

constexpr std::string_view kFfmpegTarget = "ffmpeg";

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
    emit_library_line(level_of_ffmpeg(av_level), kFfmpegTarget, pending);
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

std::once_flag g_ffmpeg_bridge;

}  // namespace

Level level_of_ffmpeg(int av_level) {
  if (av_level <= AV_LOG_ERROR) return Level::Error;
  if (av_level <= AV_LOG_WARNING) return Level::Warn;
  if (av_level <= AV_LOG_INFO) return Level::Info;
  if (av_level <= AV_LOG_DEBUG) return Level::Debug;
  return Level::Trace;
}

void install_ffmpeg_log_bridge() {
  Subscriber* s = current_subscriber();
  if (s == nullptr) return;  // FFmpeg keeps its own output until there is a subscriber to carry it
  std::call_once(g_ffmpeg_bridge, [s] {
    av_log_set_level(av_level_for(s->filter().max_level(kFfmpegTarget)));
    av_log_set_callback(ffmpeg_callback);
  });
}

}  // namespace vimo::log
