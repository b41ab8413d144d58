#include "src/base/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

namespace vimo {

struct AgentError::Record {
  // Context layers, outermost first.
  std::vector<std::string> layers;
  // The innermost failure's text, then the texts of the source's own sources.
  std::vector<std::string> inner;
  std::error_code code;
  std::optional<std::string> backtrace;
  // A typed record carried with the error (see AgentError::from_record).
  std::shared_ptr<const void> typed;
  const std::type_info* typed_type = nullptr;
};

namespace {

std::string capture_backtrace() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text;
  // Skip the frames of the capture itself.
  for (int i = 2; i < count; ++i) {
    std::string line = symbols != nullptr ? symbols[i] : "?";
    // Demangle "module(mangled+off)" when possible.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) {
        line = line.substr(0, open + 1) + demangled + line.substr(plus);
      }
      std::free(demangled);
    }
    text += fmt::format("{:>4}: {}\n", i - 2, line);
  }
  std::free(symbols);
  return text;
}

std::optional<std::string> maybe_backtrace() {
  if (!backtrace_enabled()) return std::nullopt;
  return capture_backtrace();
}

void append_indented(std::string& out, std::string_view text, std::string_view first_prefix,
                     std::string_view rest_prefix) {
  out += first_prefix;
  for (char c : text) {
    out += c;
    if (c == '\n') out += rest_prefix;
  }
}

}  // namespace

bool backtrace_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("VIMO_BACKTRACE");
    return v != nullptr && std::strcmp(v, "0") != 0 && v[0] != '\0';
  }();
  return enabled;
}

std::string io_error_text(std::error_code code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

AgentError::AgentError(std::unique_ptr<Record> record) : record_(std::move(record)) {}
AgentError::~AgentError() = default;
AgentError::AgentError(AgentError&&) noexcept = default;
AgentError& AgentError::operator=(AgentError&&) noexcept = default;

AgentError error_from_message(std::string message) {
  auto r = std::make_unique<AgentError::Record>();
  r->inner.push_back(std::move(message));
  r->backtrace = maybe_backtrace();
  return AgentError(std::move(r));
}

AgentError AgentError::from_source(std::string text, std::vector<std::string> sources, std::error_code code) {
  auto r = std::make_unique<Record>();
  r->inner.push_back(std::move(text));
  for (auto& s : sources) r->inner.push_back(std::move(s));
  r->code = code;
  r->backtrace = maybe_backtrace();
  return AgentError(std::move(r));
}

AgentError AgentError::from_io(std::error_code code) { return from_source(io_error_text(code), {}, code); }

AgentError AgentError::from_errno(int err) { return from_io(std::error_code(err, std::generic_category())); }

AgentError AgentError::context(std::string text) && {
  record_->layers.insert(record_->layers.begin(), std::move(text));
  return std::move(*this);
}

std::vector<std::string> AgentError::chain() const {
  std::vector<std::string> out = record_->layers;
  out.insert(out.end(), record_->inner.begin(), record_->inner.end());
  return out;
}

std::string AgentError::plain_text() const {
  return record_->layers.empty() ? record_->inner.front() : record_->layers.front();
}

std::string AgentError::chain_text() const {
  std::string out;
  bool first = true;
  for (const auto& t : chain()) {
    if (!first) out += ": ";
    out += t;
    first = false;
  }
  return out;
}

std::string AgentError::report_text() const {
  auto links = chain();
  std::string out = links.front();
  if (links.size() > 1) {
    out += "\n\nCaused by:";
    if (links.size() == 2) {
      out += '\n';
      append_indented(out, links[1], "    ", "    ");
    } else {
      for (size_t i = 1; i < links.size(); ++i) {
        out += '\n';
        append_indented(out, links[i], fmt::format("{:>5}: ", i - 1), "       ");
      }
    }
  }
  if (record_->backtrace) {
    std::string bt = *record_->backtrace;
    while (!bt.empty() && std::isspace(static_cast<unsigned char>(bt.back()))) bt.pop_back();
    out += "\n\n";
    if (bt.rfind("stack backtrace:", 0) == 0) {
      bt[0] = 'S';
      out += bt;
    } else {
      out += "Stack backtrace:\n";
      out += bt;
    }
  }
  return out;
}

std::error_code AgentError::code() const { return record_->code; }
void AgentError::set_backtrace_for_test(std::optional<std::string> text) { record_->backtrace = std::move(text); }

void AgentError::set_record(std::shared_ptr<const void> value, const std::type_info& type) {
  record_->typed = std::move(value);
  record_->typed_type = &type;
}
const void* AgentError::record_of(const std::type_info& type) const {
  if (record_->typed_type == nullptr || *record_->typed_type != type) return nullptr;
  return record_->typed.get();
}

}  // namespace vimo
