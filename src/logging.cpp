// A first subscriber: filter by level and target, one line per event on standard output.
#include "src/logging.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "src/error.h"

namespace vimo::log {

namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

struct Subscriber {
  std::vector<Directive> directives;
  Level default_level = Level::Info;
  bool colour = true;
  std::FILE* helper_file = nullptr;
  std::mutex mutex;
};

Subscriber* g_subscriber = nullptr;

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

bool parse_filter(std::string_view text, std::vector<Directive>& out, Level& default_level) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto lvl = parse_level(part);
        if (!lvl) return false;
        default_level = *lvl;
      } else {
        auto lvl = parse_level(part.substr(eq + 1));
        if (!lvl || eq == 0) return false;
        out.push_back({std::string(part.substr(0, eq)), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

std::string_view level_text(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Field error_field(const AgentError& error) { return Field{"error", error.chain_text(), true}; }

bool filter_parses(std::string_view filter) {
  std::vector<Directive> d;
  Level l = Level::Info;
  return parse_filter(filter, d, l);
}

bool install_subscriber(const SubscriberOptions& options) {
  if (g_subscriber != nullptr) return false;
  auto* s = new Subscriber();
  if (!parse_filter(options.filter, s->directives, s->default_level)) {
    s->directives.clear();
    s->default_level = Level::Info;
  }
  s->colour = options.colour;
  if (options.helper_log_path) s->helper_file = std::fopen(options.helper_log_path->c_str(), "a");
  g_subscriber = s;
  return true;
}

bool enabled(Level level, std::string_view target) {
  if (g_subscriber == nullptr) return false;
  Level limit = g_subscriber->default_level;
  size_t best = 0;
  for (const auto& d : g_subscriber->directives) {
    bool matches = target == d.target ||
                   (target.size() > d.target.size() && target.substr(0, d.target.size()) == d.target &&
                    target.substr(d.target.size(), 2) == "::");
    if (matches && d.target.size() >= best) {
      best = d.target.size();
      limit = d.level;
    }
  }
  return level <= limit;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (g_subscriber == nullptr) return;
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 us % 1000000, level_text(level), message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  line += '\n';
  std::lock_guard<std::mutex> lock(g_subscriber->mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (g_subscriber->helper_file) {
    std::fwrite(line.data(), 1, line.size(), g_subscriber->helper_file);
    std::fflush(g_subscriber->helper_file);
  }
}

}  // namespace vimo::log

namespace vimo::log {
void init_log_file(bool) {}
}  // namespace vimo::log
