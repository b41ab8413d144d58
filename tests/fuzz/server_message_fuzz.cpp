// Fuzz target of the server command reader (libFuzzer). For every input:
// - the reader never crashes and never runs out of stack;
// - a command that reads is written back as text that reads back to the same command and is
//   written back again byte for byte (when the input is valid UTF-8);
// - its diagnostic text form is one line.
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/messages/server_message.h"

namespace {
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vimo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = parse_server_message(text);
  if (!got.ok()) return 0;
  std::string written = serialize_server_message(*got);
  auto again = parse_server_message(written);
  if (!again.ok()) std::abort();
  // Text that is not UTF-8 is written with replacement characters (which may also reorder the
  // keys of a free JSON object), so only valid text comes back as the same command.
  if (valid_utf8(text)) {
    if (!(*again == *got)) std::abort();
    if (serialize_server_message(*again) != written) std::abort();
  }
  if (written.find('\n') != std::string::npos || written.find('\r') != std::string::npos) std::abort();
  std::string form = server_message_text(*got);
  if (form.find('\n') != std::string::npos || form.find('\r') != std::string::npos) std::abort();
  return 0;
}
