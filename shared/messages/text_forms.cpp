#include "shared/messages/text_forms.h"

#include <cmath>

#include "shared/json/writer.h"

namespace vimo::text {

void append_time(std::string& out, const json::UtcTime& time) {
  // The same form as the JSON writer's, without the quotes.
  json::append_rfc3339(out, time);
}

void append_json_value(std::string& out, const json::JsonValue& value) {
  if (value.is_null()) {
    out.append("Null");
  } else if (const bool* b = value.as_bool()) {
    out.append(*b ? "Bool(true)" : "Bool(false)");
  } else if (const json::Number* n = value.as_number()) {
    json::JsonWriter w;
    json::write_json_number(w, *n);
    out.append("Number(").append(w.view()).push_back(')');
  } else if (const std::string* s = value.as_string()) {
    out.append("String(");
    append_quoted(out, *s);
    out.push_back(')');
  } else if (const json::JsonValue::Array* a = value.as_array()) {
    out.append("Array [");
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out.append(", ");
      first = false;
      append_json_value(out, e);
    }
    out.push_back(']');
  } else if (const json::JsonValue::Object* o = value.as_object()) {
    out.append("Object {");
    bool first = true;
    for (const auto& [k, e] : *o) {
      if (!first) out.append(", ");
      first = false;
      append_quoted(out, k);
      out.append(": ");
      append_json_value(out, e);
    }
    out.push_back('}');
  }
}

void append_float(std::string& out, double value, bool is_f32) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  std::size_t start = out.size();
  if (is_f32) {
    json::append_f32(out, static_cast<float>(value));
  } else {
    json::append_f64(out, value);
  }
  if (out.find_first_of(".eE", start) == std::string::npos) out.append(".0");
}

}  // namespace vimo::text
