// The pretty writer of the JSON state files: two spaces per level, one member or element per
// line, "key": value with one space after the colon, empty lists as [] and empty objects as {},
// no line break after the last brace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::json {

// The state of one object being written.
struct PrettyObject {
  std::string& out;
  // Indent units before an entry of this object (1 for the outermost object).
  std::size_t depth;
  bool has_entry = false;
  bool first = true;
};

// Writes the opening brace and gives the state of the object; `depth` is the depth of its entries.
PrettyObject begin_pretty_object(std::string& out, std::size_t depth);
// Writes the closing brace: on a line of its own after entries, at once for an empty object.
void end_pretty_object(PrettyObject& o);

// Writes a line feed (after a comma unless first), the indent and "key": .
void write_pretty_key(PrettyObject& o, std::string_view key);
void write_pretty_string_entry(PrettyObject& o, std::string_view key, std::string_view text);
void write_pretty_bool_entry(PrettyObject& o, std::string_view key, bool flag);
void write_pretty_count_entry(PrettyObject& o, std::string_view key, std::uint32_t count);
void write_pretty_string_list_entry(PrettyObject& o, std::string_view key, const std::vector<std::string>& list);

// A list entry, one element per line: `write_element(out, depth, element)` writes one element;
// an object element's entries stand at `depth`.
template <class List, class WriteElement>
void write_pretty_list_entry(PrettyObject& o, std::string_view key, const List& list, WriteElement&& write_element) {
  write_pretty_key(o, key);
  o.out.push_back('[');
  if (list.empty()) {
    o.out.push_back(']');
    return;
  }
  bool first = true;
  for (const auto& e : list) {
    o.out.append(first ? "\n" : ",\n");
    first = false;
    o.out.append(2 * (o.depth + 1), ' ');
    write_element(o.out, o.depth + 2, e);
  }
  o.out.push_back('\n');
  o.out.append(2 * o.depth, ' ');
  o.out.push_back(']');
}

}  // namespace vimo::json
