#include "src/logging/log_bridge.h"

namespace vimo::log {

void emit_library_line(Level level, std::string_view target, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return;
  Subscriber* s = current_subscriber();
  if (s == nullptr || !s->enabled(level, target)) return;
  s->emit(level, target, text, {});
}

}  // namespace vimo::log
