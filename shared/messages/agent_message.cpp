#include "shared/messages/agent_message.h"

#include <cmath>
#include <type_traits>
#include <utility>

#include "shared/messages/catalogue.h"

namespace vimo {

namespace {
using Reports = Catalogue<AgentMessageKinds>;
static_assert(std::is_nothrow_move_constructible_v<AgentMessageKinds> &&
              std::is_nothrow_move_assignable_v<AgentMessageKinds>);
}  // namespace

AgentMessage::AgentMessage() = default;
AgentMessage::AgentMessage(AgentMessageKinds&& kinds) noexcept : AgentMessageKinds(std::move(kinds)) {}
AgentMessage::AgentMessage(const AgentMessage& other) = default;
AgentMessage::AgentMessage(AgentMessage&& other) noexcept = default;
AgentMessage& AgentMessage::operator=(const AgentMessage& other) = default;
AgentMessage& AgentMessage::operator=(AgentMessage&& other) noexcept = default;
AgentMessage::~AgentMessage() = default;

json::JsonResult<AgentMessage> parse_agent_message(std::string_view text) {
  auto read = Reports::parse(text);
  if (!read.ok()) return std::move(read).error();
  return AgentMessage(std::move(read).value());
}

void serialize_agent_message(const AgentMessage& message, json::JsonWriter& out) { Reports::serialize(message, out); }
void serialize_agent_message(const AgentMessage& message, std::string& buffer) { Reports::serialize(message, buffer); }
std::string agent_message_to_string(const AgentMessage& message) { return Reports::serialize(message); }

json::JsonResult<std::size_t> agent_message_tag(std::string_view tag) { return Reports::tag(tag); }

std::string_view agent_message_type(const AgentMessage& message) { return Reports::type(message); }

const std::string* agent_message_session_id(const AgentMessage& message) {
  return std::visit(
      [](const auto& kind) -> const std::string* {
        if constexpr (requires { kind.session_id; }) {
          return &kind.session_id;
        } else {
          return nullptr;
        }
      },
      message.kinds());
}

float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0F; }

void keep_floats_finite(vimo::Telemetry& snapshot) {
  snapshot.cpu_pct = finite_or_zero(snapshot.cpu_pct);
  snapshot.mem_pct = finite_or_zero(snapshot.mem_pct);
  snapshot.disk_pct = finite_or_zero(snapshot.disk_pct);
}

void keep_floats_finite(HardwareSnapshot& hardware) { hardware.cpu.base_ghz = finite_or_zero(hardware.cpu.base_ghz); }

void keep_floats_finite(std::vector<ProcessInfo>& processes) {
  for (auto& p : processes) p.cpu_percent = finite_or_zero(p.cpu_percent);
}

void keep_floats_finite(AgentMessage& message) {
  if (auto* t = std::get_if<agent::Telemetry>(&message)) {
    keep_floats_finite(t->snapshot);
  } else if (auto* i = std::get_if<agent::Inventory>(&message)) {
    keep_floats_finite(i->hardware);
  } else if (auto* s = std::get_if<agent::SystemExplorerResult>(&message)) {
    keep_floats_finite(s->processes);
  }
}

}  // namespace vimo
