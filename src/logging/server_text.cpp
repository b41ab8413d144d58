#include "src/logging/server_text.h"

#include "src/base/error.h"

namespace vimo::log {

std::string clip_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

Field server_dbg(std::string_view name, std::string_view text) { return dbg(name, clip_text(text)); }

Field server_dbg_quoting(std::string_view name, std::string_view text, std::string_view quoted) {
  constexpr std::size_t kQuoteLimit = 64;
  if (quoted.size() <= kQuoteLimit || text.find(quoted) == std::string_view::npos) return server_dbg(name, text);
  const std::string shortened = clip_text(quoted, kQuoteLimit);
  std::string out;
  std::size_t at = 0;
  for (std::size_t found = text.find(quoted); found != std::string_view::npos; found = text.find(quoted, at)) {
    out.append(text.substr(at, found - at));
    out += shortened;
    at = found + quoted.size();
  }
  out.append(text.substr(at));
  return server_dbg(name, out);
}

Field server_disp(std::string_view name, std::string_view text) { return Field{name, clip_text(text), true}; }

Field server_error_field(const AgentError& error) { return server_disp("error", error.chain_text()); }

}  // namespace vimo::log
