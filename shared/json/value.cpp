#include "shared/json/value.h"

namespace vimo::json {

bool operator==(const Number& a, const Number& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Number::Kind::u64:
      return a.u == b.u;
    case Number::Kind::i64:
      return a.i == b.i;
    case Number::Kind::f64:
      break;
  }
  return a.f == b.f;
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

const JsonValue* JsonValue::get(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

void write_json_number(JsonWriter& w, const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64:
      w.u64(n.u);
      return;
    case Number::Kind::i64:
      w.i64(n.i);
      return;
    case Number::Kind::f64:
      w.f64(n.f);
      return;
  }
}

void JsonValue::write(JsonWriter& w) const {
  switch (v_.index()) {
    case 0:
      w.null();
      return;
    case 1:
      w.boolean(std::get<1>(v_));
      return;
    case 2:
      write_json_number(w, std::get<2>(v_));
      return;
    case 3:
      w.string(std::get<3>(v_));
      return;
    case 4: {
      w.raw('[');
      bool first = true;
      for (const auto& e : std::get<4>(v_)) {
        if (!first) w.raw(',');
        first = false;
        e.write(w);
      }
      w.raw(']');
      return;
    }
    default: {
      w.raw('{');
      bool first = true;
      for (const auto& [k, e] : std::get<5>(v_)) {
        if (!first) w.raw(',');
        first = false;
        w.string(k);
        w.raw(':');
        e.write(w);
      }
      w.raw('}');
      return;
    }
  }
}

std::string JsonValue::to_string() const {
  ScratchWriter scratch;
  write(scratch.get());
  return scratch.get().take();
}

bool read_json_value(TextReader& r, JsonValue& out) {
  Scalar scalar;
  int k = r.next_scalar(scalar);
  if (k < 0) return false;
  if (k > 0) {
    switch (scalar.kind) {
      case Scalar::Kind::null:
        out = JsonValue();
        break;
      case Scalar::Kind::boolean:
        out = JsonValue(scalar.boolean);
        break;
      case Scalar::Kind::number:
        out = JsonValue(scalar.number);
        break;
      case Scalar::Kind::string:
        out = JsonValue(std::string(scalar.string));
        break;
    }
    return true;
  }
  if (!r.enter()) return false;
  bool first = true;
  if (r.peek() == '[') {
    r.eat();
    JsonValue::Array items;
    for (int has; (has = r.next_element(first)) != 0;) {
      if (has < 0) return false;
      if (!read_json_value(r, items.emplace_back())) return false;
    }
    r.leave();
    if (!r.end_seq()) return false;
    out = JsonValue(std::move(items));
    return true;
  }
  r.eat();
  JsonValue::Object members;
  std::string_view name;
  for (int has; (has = r.next_key(first, name)) != 0;) {
    if (has < 0) return false;
    std::string key(name);
    if (!r.colon()) return false;
    JsonValue e;
    if (!read_json_value(r, e)) return false;
    members.insert_or_assign(std::move(key), std::move(e));
  }
  r.leave();
  if (!r.end_map()) return false;
  out = JsonValue(std::move(members));
  return true;
}

JsonResult<JsonValue> parse_json_value_str(std::string_view text) {
  TextReader r(text);
  // The value is read in place: moving a finished one into the result makes GCC 12 warn that the
  // variant's other alternatives may be used uninitialized (-Wmaybe-uninitialized, a false positive).
  JsonResult<JsonValue> out = JsonValue();
  if (!read_json_value(r, *out) || !r.finish()) return r.take_error();
  return out;
}

}  // namespace vimo::json
