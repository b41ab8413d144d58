#include "shared/json/pretty.h"

#include "shared/json/writer.h"

namespace vimo::json {
namespace {

void append_string(std::string& out, std::string_view text) { append_json_string(out, text); }

}  // namespace

PrettyObject begin_pretty_object(std::string& out, std::size_t depth) {
  out.push_back('{');
  return PrettyObject{out, depth};
}

void end_pretty_object(PrettyObject& o) {
  if (o.has_entry) {
    o.out.push_back('\n');
    o.out.append(2 * (o.depth - 1), ' ');
  }
  o.out.push_back('}');
}

void write_pretty_key(PrettyObject& o, std::string_view key) {
  o.out.append(o.first ? "\n" : ",\n");
  o.first = false;
  o.has_entry = true;
  o.out.append(2 * o.depth, ' ');
  append_string(o.out, key);
  o.out.append(": ");
}

void write_pretty_string_entry(PrettyObject& o, std::string_view key, std::string_view text) {
  write_pretty_key(o, key);
  append_string(o.out, text);
}

void write_pretty_bool_entry(PrettyObject& o, std::string_view key, bool flag) {
  write_pretty_key(o, key);
  o.out.append(flag ? "true" : "false");
}

void write_pretty_count_entry(PrettyObject& o, std::string_view key, std::uint32_t count) {
  write_pretty_key(o, key);
  append_u64(o.out, count);
}

void write_pretty_string_list_entry(PrettyObject& o, std::string_view key, const std::vector<std::string>& list) {
  write_pretty_list_entry(o, key, list,
                          [](std::string& out, std::size_t, const std::string& s) { append_string(out, s); });
}

}  // namespace vimo::json
