// What both message catalogues (the agent's reports, the server's commands) do with their tagged
// union: read one message from the whole text of a frame or line, write it as compact JSON (the
// tag first, then the members in declaration order), and name its kinds. Each catalogue's named
// functions (`parse_agent_message`, `serialize_server_message`, ...) are these, for its union.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/json/describe.h"
#include "shared/json/error.h"
#include "shared/json/writer.h"

namespace vimo {

template <json::tables::HasUnionTable U>
struct Catalogue {
  static json::JsonResult<U> parse(std::string_view text) { return json::parse_union_text<U>(text); }

  // Writing cannot fail.
  static void serialize(const U& message, json::JsonWriter& out) { json::write_json(out, message); }
  static void serialize(const U& message, std::string& buffer) {
    json::JsonWriter w(128);
    json::write_json(w, message);
    buffer.append(w.view());
  }
  // From a buffer with room for 128 bytes.
  static std::string serialize(const U& message) {
    json::JsonWriter w(128);
    json::write_json(w, message);
    return w.take();
  }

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
