#include "shared/messages/server_message.h"

#include <type_traits>
#include <utility>

#include "shared/messages/catalogue.h"
#include "shared/messages/text_forms.h"

namespace vimo {

namespace {
using Commands = Catalogue<ServerMessageKinds>;
static_assert(std::is_nothrow_move_constructible_v<ServerMessageKinds> &&
              std::is_nothrow_move_assignable_v<ServerMessageKinds>);
}  // namespace

ServerMessage::ServerMessage() = default;
ServerMessage::ServerMessage(ServerMessageKinds&& kinds) noexcept : ServerMessageKinds(std::move(kinds)) {}
ServerMessage::ServerMessage(const ServerMessage& other) = default;
ServerMessage::ServerMessage(ServerMessage&& other) noexcept = default;
ServerMessage& ServerMessage::operator=(const ServerMessage& other) = default;
ServerMessage& ServerMessage::operator=(ServerMessage&& other) noexcept = default;
ServerMessage::~ServerMessage() = default;

json::JsonResult<ServerMessage> parse_server_message(std::string_view text) {
  auto read = Commands::parse(text);
  if (!read.ok()) return std::move(read).error();
  return ServerMessage(std::move(read).value());
}

json::JsonResult<ServerMessage> parse_server_message(const std::shared_ptr<const std::string>& text) {
  auto read = Commands::parse(text);
  if (!read.ok()) return std::move(read).error();
  return ServerMessage(std::move(read).value());
}

void serialize_server_message(const ServerMessage& message, json::JsonWriter& out) {
  Commands::serialize(message, out);
}
void serialize_server_message(const ServerMessage& message, std::string& buffer) {
  Commands::serialize(message, buffer);
}
std::string serialize_server_message(const ServerMessage& message) { return Commands::serialize(message); }

json::JsonResult<std::size_t> server_message_tag(std::string_view tag) { return Commands::tag(tag); }

std::string_view server_message_type(const ServerMessage& message) { return Commands::type(message); }

void append_text_form(std::string& out, const ServerMessage& message) {
  std::visit([&](const auto& kind) { text::append_record(out, kind); }, message.kinds());
}

std::string server_message_text(const ServerMessage& message) {
  std::string out;
  append_text_form(out, message);
  return out;
}

}  // namespace vimo
