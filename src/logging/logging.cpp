#include "src/logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "src/base/error.h"
#include "src/base/file_write.h"
#include "src/base/unique_fd.h"
#include "src/logging/logbuf.h"

namespace vimo::log {

namespace {

constexpr std::string_view kDefaultFilter = "info,vimo_agent=info";

// ANSI sequences of the output layer.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// 0: off, 1..5: the most verbose Level passed.
std::optional<std::uint8_t> parse_limit(std::string_view s) {
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<std::uint8_t>(s[0] - '0');
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Whether `target` is `parent` or one of its children.
bool target_within(std::string_view target, std::string_view parent) {
  if (target.size() < parent.size() || target.substr(0, parent.size()) != parent) return false;
  return target.size() == parent.size() || target.substr(parent.size(), 2) == "::";
}

// The helper log: no link followed, created 0600, a regular file of our own user only.
UniqueFd open_helper_log(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::atomic<Subscriber*> g_subscriber{nullptr};
std::mutex g_stdout_mutex;  // standard output is locked per line

}  // namespace

// ---- field forms -------------------------------------------------------------------------

namespace {

// Appends the escape of a control byte (C0 or DEL) the way the debug form writes it; false for
// any other byte.
bool append_control_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\0':
      out += "\\0";
      return true;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", c);
        return true;
      }
      return false;
  }
}

}  // namespace

void append_display(std::string& out, std::string_view text) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(text.substr(plain, i - plain));
    append_control_escape(out, c);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Field error_field(const AgentError& error) { return Field{"error", error.chain_text(), true}; }

// ---- the filter --------------------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) {
      any = true;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto limit = parse_limit(part)) {
          f.default_limit_ = *limit;
        } else if (valid_target(part)) {
          f.directives_.push_back({std::string(part), 5});
        } else {
          return std::nullopt;
        }
      } else {
        auto target = trim(part.substr(0, eq));
        auto limit = parse_limit(trim(part.substr(eq + 1)));
        if (!limit || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *limit});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!any) return std::nullopt;
  return f;
}

std::uint8_t Filter::limit_for(std::string_view target) const {
  std::uint8_t limit = default_limit_;
  size_t best = 0;
  bool matched = false;
  for (const auto& d : directives_) {
    if (target_within(target, d.target) && (!matched || d.target.size() >= best)) {
      matched = true;
      best = d.target.size();
      limit = d.limit;
    }
  }
  return limit;
}

bool Filter::enabled(Level level, std::string_view target) const {
  return static_cast<std::uint8_t>(level) <= limit_for(target);
}

std::optional<Level> Filter::max_level(std::string_view target) const {
  std::uint8_t limit = limit_for(target);
  for (const auto& d : directives_) {
    if (target_within(d.target, target) && d.limit > limit) limit = d.limit;
  }
  if (limit == 0) return std::nullopt;
  return static_cast<Level>(limit);
}

bool filter_parses(std::string_view filter) { return Filter::parse(filter).has_value(); }

// ---- the line form -----------------------------------------------------------------------

std::string_view level_text(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?????";
}

std::string format_event_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs = us / 1'000'000;
  auto frac = us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    return "<unknown time>";
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, LineStyle style) {
  std::string line;
  line.reserve(64 + message.size());
  if (style.colour) line.append(kDim);
  line += format_event_time(time);
  if (style.colour) line.append(kReset);
  line += ' ';
  if (style.colour) line.append(level_colour(level));
  line.append(level_text(level));
  if (style.colour) line.append(kReset);
  line += ' ';
  if (style.with_target) {
    line.append(target);
    line += ": ";
  }
  bool first = true;
  if (!message.empty()) {
    append_display(line, message);
    first = false;
  }
  for (const auto& f : fields) {
    if (!first) line += ' ';
    first = false;
    if (style.colour) {
      line.append(kItalic);
      line.append(f.name);
      line.append(kReset);
      line.append(kDim);
      line += '=';
      line.append(kReset);
    } else {
      line.append(f.name);
      line += '=';
    }
    if (f.display)
      append_display(line, f.value);
    else
      line += f.value;
  }
  line += '\n';
  return line;
}

// ---- colour --------------------------------------------------------------------------------

bool colour_wanted(int fd, const char* no_color) {
  if (no_color != nullptr && no_color[0] != '\0') return false;
  return ::isatty(fd) == 1;
}

bool standard_output_wants_colour() { return colour_wanted(STDOUT_FILENO, std::getenv("NO_COLOR")); }

// ---- the subscriber ----------------------------------------------------------------------

struct Subscriber::State {
  Filter filter;
  bool colour;
  std::function<void(std::string_view)> output;
  Clock clock;
  LogBuffer* buffer;
  UniqueFd helper;
  std::mutex helper_mutex;
  std::unique_ptr<RateLimiter> limiter;
  // The output watch: bytes written since the last wake-up, and whom to wake.
  std::mutex watch_mutex;
  std::uint64_t watch_every = 0;
  std::uint64_t watched = 0;
  std::function<void()> wake;
};

namespace {

// Cuts a line past the cap back to the start of a character and ends it with "...\n".
void cap_line(std::string& line) {
  if (line.size() <= kMaxLogLineBytes) return;
  std::size_t cut = kMaxLogLineBytes - 4;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  line += "...\n";
}

std::string capped_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, LineStyle style) {
  std::string line = format_line(time, level, target, message, fields, style);
  cap_line(line);
  return line;
}

}  // namespace

Subscriber::Subscriber(SubscriberOptions options) : state_(std::make_unique<State>()) {
  auto filter = Filter::parse(options.filter);
  state_->filter = filter ? std::move(*filter) : *Filter::parse(kDefaultFilter);
  state_->colour = options.colour;
  state_->output = std::move(options.output);
  state_->clock = std::move(options.clock);
  state_->buffer = options.buffer != nullptr ? options.buffer : &process_log_buffer();
  state_->limiter = std::make_unique<RateLimiter>(options.rate_limit);
  if (options.helper_log_path) state_->helper = open_helper_log(*options.helper_log_path);
}

Subscriber::~Subscriber() = default;

bool Subscriber::enabled(Level level, std::string_view target) const { return state_->filter.enabled(level, target); }

const Filter& Subscriber::filter() const { return state_->filter; }
bool Subscriber::has_helper_file() const { return state_->helper.valid(); }

void Subscriber::emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (!enabled(level, target)) return;
  auto& s = *state_;
  auto now = s.clock ? s.clock() : std::chrono::system_clock::now();

  std::string plain = capped_line(now, level, target, message, fields, LineStyle{false, false});
  std::size_t written = 0;
  if (s.output) {
    std::string line = s.colour ? capped_line(now, level, target, message, fields, LineStyle{true, false}) : plain;
    written = line.size();
    s.output(line);
  } else {
    std::string coloured;
    if (s.colour) coloured = capped_line(now, level, target, message, fields, LineStyle{true, false});
    std::lock_guard<std::mutex> lock(g_stdout_mutex);
    const std::string& line = s.colour ? coloured : plain;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    written = line.size();
  }
  if (s.helper) {
    std::lock_guard<std::mutex> lock(s.helper_mutex);
    write_all(s.helper.get(), plain);
  }
  s.buffer->append(capped_line(now, level, target, message, fields, LineStyle{false, true}));
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(s.watch_mutex);
    if (s.watch_every > 0) {
      s.watched += written;
      if (s.watched >= s.watch_every) {
        s.watched = 0;
        wake = s.wake;
      }
    }
  }
  if (wake) wake();
}

void Subscriber::emit_limited(Level level, std::string_view target, std::string_view message,
                              std::span<const Field> fields) {
  if (!enabled(level, target)) return;
  auto now = state_->clock ? state_->clock() : std::chrono::system_clock::now();
  const RateDecision decision = state_->limiter->admit(target, message, now);
  if (decision.suppressed) {
    const Field summary[] = {dbg("message", message), dbg("count", *decision.suppressed),
                             dbg("interval_secs", static_cast<std::int64_t>(decision.interval.count()))};
    emit(level, target, "suppressed repeated log events", summary);
  }
  if (decision.write) emit(level, target, message, fields);
}

void Subscriber::watch_output(std::uint64_t every_bytes, std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(state_->watch_mutex);
  state_->watch_every = every_bytes;
  state_->watched = 0;
  state_->wake = std::move(wake);
}

bool install_subscriber(const SubscriberOptions& options) {
  static std::mutex install_mutex;
  std::lock_guard<std::mutex> lock(install_mutex);
  static Subscriber* installed = nullptr;  // the process-wide one, kept for the process's life
  if (installed != nullptr) return false;
  installed = new Subscriber(options);
  Subscriber* expected = nullptr;
  if (!g_subscriber.compare_exchange_strong(expected, installed)) {
    // A test guard holds the slot; it restores its predecessor, not ours.
    delete installed;
    installed = nullptr;
    return false;
  }
  return true;
}

Subscriber* current_subscriber() { return g_subscriber.load(std::memory_order_acquire); }

void flush() {
  std::lock_guard<std::mutex> lock(g_stdout_mutex);
  std::fflush(stdout);
}

bool enabled(Level level, std::string_view target) {
  Subscriber* s = current_subscriber();
  return s != nullptr && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Subscriber* s = current_subscriber();
  if (s == nullptr) return;
  s->emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit_limited(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Subscriber* s = current_subscriber();
  if (s == nullptr) return;
  s->emit_limited(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// ---- test guards -------------------------------------------------------------------------

ScopedSubscriber::ScopedSubscriber(SubscriberOptions options)
    : subscriber_(std::make_unique<Subscriber>(std::move(options))),
      previous_(g_subscriber.exchange(subscriber_.get())) {}

ScopedSubscriber::~ScopedSubscriber() { g_subscriber.store(previous_); }

struct CapturedLog::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  std::unique_ptr<LogBuffer> buffer;
  std::unique_ptr<ScopedSubscriber> guard;
};

CapturedLog::CapturedLog(std::string filter, Clock clock) : state_(std::make_unique<State>()) {
  state_->buffer = std::make_unique<LogBuffer>();
  SubscriberOptions o;
  o.filter = std::move(filter);
  o.colour = false;
  o.clock = std::move(clock);
  o.buffer = state_->buffer.get();
  o.output = [s = state_.get()](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->lines.emplace_back(line);
  };
  state_->guard = std::make_unique<ScopedSubscriber>(std::move(o));
}

CapturedLog::~CapturedLog() { state_->guard.reset(); }

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> CapturedLog::buffer_lines() const { return state_->buffer->snapshot(); }

}  // namespace vimo::log
