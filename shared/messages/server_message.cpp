#include "shared/messages/server_message.h"

#include "shared/messages/catalogue.h"
#include "shared/messages/text_forms.h"

namespace vimo {

namespace {
using Commands = Catalogue<ServerMessage>;
}  // namespace

json::JsonResult<ServerMessage> parse_server_message(std::string_view text) { return Commands::parse(text); }

void serialize_server_message(const ServerMessage& message, json::JsonWriter& out) {
  Commands::serialize(message, out);
}
void serialize_server_message(const ServerMessage& message, std::string& buffer) {
  Commands::serialize(message, buffer);
}
std::string serialize_server_message(const ServerMessage& message) { return Commands::serialize(message); }

json::JsonResult<std::size_t> server_message_tag(std::string_view tag) { return Commands::tag(tag); }

std::string_view server_message_type(const ServerMessage& message) { return Commands::type(message); }

namespace server {
void append_text_form(std::string& out, const ServerMessage& message) {
  std::visit([&](const auto& kind) { text::append_record(out, kind); }, message);
}
}  // namespace server

std::string server_message_text(const ServerMessage& message) {
  std::string out;
  server::append_text_form(out, message);
  return out;
}

}  // namespace vimo
