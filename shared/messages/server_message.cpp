#include "shared/messages/server_message.h"

#include "shared/messages/text_forms.h"

namespace vimo {

namespace {
using Ops = json::detail::UnionOps<ServerMessage>;
}  // namespace

// Every member other than the tag is buffered whole before the kind is read, so a member the
// kind does not declare is still read under every syntax rule (a number beyond the range of a
// 64-bit float fails the command wherever it stands).
json::JsonResult<ServerMessage> parse_server_message(std::string_view text) { return Ops::parse_slow(text); }

void serialize_server_message(const ServerMessage& message, json::JsonWriter& out) {
  json::write_json(out, message);
}

void serialize_server_message(const ServerMessage& message, std::string& buffer) {
  json::JsonWriter w(128);
  json::write_json(w, message);
  buffer.append(w.view());
}

std::string serialize_server_message(const ServerMessage& message) {
  json::JsonWriter w(128);
  json::write_json(w, message);
  return w.take();
}

json::JsonResult<std::size_t> server_message_tag(std::string_view tag) {
  int i = Ops::find(tag);
  if (i < 0) return json::JsonError(Ops::unknown_tag(tag));
  return static_cast<std::size_t>(i);
}

std::string_view server_message_type(const ServerMessage& message) { return Ops::tags[message.index()]; }

namespace server {
void append_text_form(std::string& out, const ServerMessage& message) {
  std::visit([&](const auto& kind) { text::detail::append_record(out, kind); }, message);
}
}  // namespace server

std::string server_message_text(const ServerMessage& message) {
  std::string out;
  server::append_text_form(out, message);
  return out;
}

}  // namespace vimo
