// What both message catalogues (the agent's reports, the server's commands) do with their tagged
// union: read one message from the whole text of a frame or line, write it as compact JSON (the
// tag first, then the members in declaration order), and name its kinds. Each catalogue's named
// functions (`parse_agent_message`, `serialize_server_message`, ...) are these, for its union.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "shared/json/describe.h"
#include "shared/json/error.h"
#include "shared/json/writer.h"

namespace vimo {

template <json::tables::HasUnionTable U>
struct Catalogue {
  static json::JsonResult<U> parse(std::string_view text) { return json::parse_union_text<U>(text); }
  // The same, with `SharedText` members borrowing from `text`.
  static json::JsonResult<U> parse(const std::shared_ptr<const std::string>& text) {
    return json::parse_union_text<U>(text);
  }

  // Writing cannot fail.
  static void serialize(const U& message, json::JsonWriter& out) { json::write_json(out, message); }
  // Appends through the thread's scratch writer, whose room is kept from one message to the next.
  static void serialize(const U& message, std::string& buffer) {
    json::ScratchWriter scratch;
    json::write_json(scratch.get(), message);
    buffer.append(scratch.get().view());
  }
  static std::string serialize(const U& message) { return json::to_json_string(message); }

  // The place of the kind whose tag is exactly `tag`, or the "unknown variant" error listing every
  // tag in place order (no position).
  static json::JsonResult<std::size_t> tag(std::string_view tag) {
    int i = json::tables::union_tag_index<U>(tag);
    if (i < 0) {
      constexpr auto& tags = json::tables::union_tags<U>;
      return json::JsonError(json::unknown_variant_message(tag, tags.data(), tags.size()));
    }
    return static_cast<std::size_t>(i);
  }

  // The wire tag of the message's kind.
  static std::string_view type(const U& message) { return json::tables::union_tags<U>[message.index()]; }
};

}  // namespace vimo
