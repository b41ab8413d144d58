#include "shared/json/describe.h"

namespace vimo::json::detail {

std::string camel_case(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  bool upper = true;
  for (char c : tag) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    upper = false;
  }
  return out;
}

std::string record_description(std::string_view name, bool is_kind, std::string_view union_name) {
  std::string s;
  if (is_kind) {
    s = "struct variant ";
    s.append(union_name).append("::").append(camel_case(name));
  } else {
    s = "struct ";
    s.append(name);
  }
  return s;
}

std::string counted_description(std::string_view name, bool is_kind, std::string_view union_name, std::size_t count) {
  std::string s = record_description(name, is_kind, union_name);
  s.append(" with ");
  append_u64(s, count);
  s.append(count == 1 ? " element" : " elements");
  return s;
}

bool buffered_to_json_value(const BufferedValue& v, JsonValue& out) {
  switch (v.kind()) {
    case BufferedValue::Kind::null:
      out = JsonValue();
      return true;
    case BufferedValue::Kind::boolean:
      out = JsonValue(v.as_bool());
      return true;
    case BufferedValue::Kind::u64:
    case BufferedValue::Kind::i64:
    case BufferedValue::Kind::f64:
      out = JsonValue(v.number());
      return true;
    case BufferedValue::Kind::string:
      out = JsonValue(std::string(v.as_string()));
      return true;
    case BufferedValue::Kind::array: {
      JsonValue::Array a;
      a.reserve(v.items().size());
      for (const auto& e : v.items()) {
        buffered_to_json_value(e, a.emplace_back());
      }
      out = JsonValue(std::move(a));
      return true;
    }
    case BufferedValue::Kind::object: {
      JsonValue::Object o;
      for (const auto& m : v.members()) {
        JsonValue e;
        buffered_to_json_value(m.value, e);
        o.insert_or_assign(std::string(m.key), std::move(e));
      }
      out = JsonValue(std::move(o));
      return true;
    }
  }
  return true;
}

}  // namespace vimo::json::detail
