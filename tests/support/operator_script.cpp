#include "tests/support/operator_script.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "src/base/base64.h"

namespace vimo::testing {

namespace {

constexpr std::size_t kKeptReports = 10'000;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The first word of `s` and the rest, trimmed.
std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
  s = trim(s);
  const auto end = s.find_first_of(" \t");
  if (end == std::string_view::npos) return {s, {}};
  return {s.substr(0, end), trim(s.substr(end))};
}

// A count of seconds, whole or with a fraction ("2", "0.25").
Result<std::chrono::milliseconds> seconds_of(std::string_view text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > 24 * 3600) {
    return error_fmt("`{}` is not a number of seconds", text);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

Result<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 == text.size()) return error_from_message("a lone `\\` at the end");
    switch (text[++i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        return error_fmt("unknown escape `\\{}`", text[i]);
    }
  }
  return out;
}

Result<std::string> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error_fmt("cannot read {}", path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The text with each {{NAME ARGUMENT}} replaced by its value.
Result<std::string> fill_placeholders(std::string_view text, const std::filesystem::path& base_dir) {
  std::string out;
  while (true) {
    const auto open = text.find("{{");
    if (open == std::string_view::npos) break;
    out += text.substr(0, open);
    const auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return error_from_message("a `{{` without its `}}`");
    // NAME, one space, and the argument as written (a Base64 text keeps its spaces).
    const std::string_view inner = text.substr(open + 2, close - open - 2);
    const auto space = inner.find(' ');
    const std::string_view name = inner.substr(0, space);
    const std::string_view raw = space == std::string_view::npos ? std::string_view() : inner.substr(space + 1);
    const std::string_view argument = trim(raw);
    if (name == "base64") {
      VIMO_TRY(auto plain, unescape(raw));
      out += base64_encode(plain);
    } else if (name == "file_base64" || name == "file_size") {
      if (argument.empty()) return error_fmt("`{}` needs a file name", name);
      VIMO_TRY(auto bytes, file_bytes(base_dir / std::string(argument)));
      out += name == "file_size" ? std::to_string(bytes.size()) : base64_encode(bytes);
    } else {
      return error_fmt("unknown placeholder `{}`", name);
    }
    text.remove_prefix(close + 2);
  }
  out += text;
  return out;
}

Result<OperatorStep> parse_step(std::string_view line, const std::filesystem::path& base_dir) {
  const auto [word, rest] = split_word(line);
  OperatorStep step;
  if (word == "wait") {
    step.kind = OperatorStep::Kind::Wait;
    VIMO_TRY(step.duration, seconds_of(rest));
  } else if (word == "send") {
    step.kind = OperatorStep::Kind::Send;
    if (rest.empty()) return error_from_message("`send` needs a text");
    VIMO_TRY(step.text, fill_placeholders(rest, base_dir));
  } else if (word == "await") {
    step.kind = OperatorStep::Kind::Await;
    const auto [type, limit] = split_word(rest);
    if (type.empty()) return error_from_message("`await` needs a report type");
    step.text = std::string(type);
    step.duration = kDefaultAwaitLimit;
    if (!limit.empty()) {
      VIMO_TRY(step.duration, seconds_of(limit));
    }
  } else {
    return error_fmt("unknown step `{}`", word);
  }
  return step;
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

}  // namespace

Result<std::vector<OperatorStep>> parse_operator_script(std::string_view text, const std::filesystem::path& base_dir) {
  std::vector<OperatorStep> steps;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    auto step = parse_step(line, base_dir);
    if (!step.ok()) return std::move(step).error().context(fmt::format("line {}", number));
    step->line = number;
    steps.push_back(std::move(*step));
  }
  return steps;
}

Result<std::vector<OperatorStep>> load_operator_script(const std::filesystem::path& file) {
  auto text = file_bytes(file);
  if (!text.ok()) return std::move(text).error().context("reading the operator script");
  auto steps = parse_operator_script(*text, file.parent_path());
  if (!steps.ok()) return std::move(steps).error().context(fmt::format("operator script {}", file.string()));
  return steps;
}

OperatorScriptPlayer::OperatorScriptPlayer(TestManagementServer& server, std::vector<OperatorStep> steps,
                                           std::function<void(const std::string&)> log)
    : server_(server), steps_(std::move(steps)), log_(std::move(log)) {
  thread_ = std::thread([this] { play(); });
}

OperatorScriptPlayer::~OperatorScriptPlayer() { stop(); }

void OperatorScriptPlayer::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OperatorScriptPlayer::on_frame(std::size_t connection, const RecordedFrame& frame) {
  if (frame.kind != RecordedFrame::Kind::Text) return;
  std::string type = report_type(frame.payload);
  {
    std::lock_guard lock(mu_);
    if (type == "hello") {
      greeted_ = connection;
      reports_.clear();
    } else if (greeted_ == connection) {
      if (reports_.size() == kKeptReports) reports_.pop_front();
      reports_.push_back(std::move(type));
    }
  }
  changed_.notify_all();
}

bool OperatorScriptPlayer::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool OperatorScriptPlayer::pause(std::chrono::milliseconds length) {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, length, [&] { return stop_; });
}

void OperatorScriptPlayer::play() {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stop_ || greeted_.has_value(); });
    if (stop_) return;
  }
  log_("greeted: playing " + std::to_string(steps_.size()) + " steps");
  for (const auto& step : steps_) {
    switch (step.kind) {
      case OperatorStep::Kind::Wait:
        if (!pause(step.duration)) return;
        break;
      case OperatorStep::Kind::Send: {
        std::size_t connection;
        {
          std::lock_guard lock(mu_);
          if (stop_) return;
          connection = *greeted_;
        }
        server_.send_text(connection, step.text);
        const std::string type = report_type(step.text);
        log_("sent " + (type.empty() ? "text" : type));
        break;
      }
      case OperatorStep::Kind::Await: {
        const auto started = std::chrono::steady_clock::now();
        std::unique_lock lock(mu_);
        const bool got = changed_.wait_for(lock, step.duration, [&] {
          if (stop_) return true;
          for (auto it = reports_.begin(); it != reports_.end(); ++it) {
            if (*it == step.text) {
              reports_.erase(reports_.begin(), it + 1);
              return true;
            }
          }
          return false;
        });
        if (stop_) return;
        lock.unlock();
        log_(got ? "got " + step.text + " after " + seconds_text(std::chrono::steady_clock::now() - started)
                 : "no " + step.text + " within " + seconds_text(step.duration));
        break;
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  log_("done");
}

}  // namespace vimo::testing
