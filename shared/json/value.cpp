#include "shared/json/value.h"

namespace vimo::json {

bool operator==(const Number& a, const Number& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Number::Kind::u64: return a.u == b.u;
    case Number::Kind::i64: return a.i == b.i;
    case Number::Kind::f64: break;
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

bool JsonValue::get_u64(std::uint64_t& out) const {
  const Number* n = as_number();
  if (!n || n->kind != Number::Kind::u64) return false;
  out = n->u;
  return true;
}

void write_json_number(JsonWriter& w, const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64: w.u64(n.u); return;
    case Number::Kind::i64: w.i64(n.i); return;
    case Number::Kind::f64: w.f64(n.f); return;
  }
}

void JsonValue::write(JsonWriter& w) const {
  switch (v_.index()) {
    case 0: w.null(); return;
    case 1: w.boolean(std::get<1>(v_)); return;
    case 2: write_json_number(w, std::get<2>(v_)); return;
    case 3: w.string(std::get<3>(v_)); return;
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
  int c = r.peek_ws();
  switch (c) {
    case -1: return r.fail_peek(syntax::kEofWhileParsingValue);
    case 'n': r.eat(); if (!r.parse_ident("ull")) return false; out = JsonValue(); return true;
    case 't': r.eat(); if (!r.parse_ident("rue")) return false; out = JsonValue(true); return true;
    case 'f': r.eat(); if (!r.parse_ident("alse")) return false; out = JsonValue(false); return true;
    case '"': {
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      out = JsonValue(std::string(s));
      return true;
    }
    case '[': {
      if (!r.enter()) return false;
      r.eat();
      JsonValue::Array items;
      bool first = true;
      for (int has; (has = r.next_element(first)) != 0;) {
        if (has < 0) return false;
        JsonValue e;
        if (!read_json_value(r, e)) return false;
        items.push_back(std::move(e));
      }
      r.leave();
      if (!r.end_seq()) return false;
      out = JsonValue(std::move(items));
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      r.eat();
      JsonValue::Object members;
      bool first = true;
      std::string_view k;
      for (int has; (has = r.next_key(first, k)) != 0;) {
        if (has < 0) return false;
        std::string key(k);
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
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!r.parse_number(n)) return false;
        out = JsonValue(n);
        return true;
      }
      return r.fail_peek(syntax::kExpectedValue);
  }
}

JsonResult<JsonValue> parse_json_value_str(std::string_view text) {
  TextReader r(text);
  JsonValue v;
  if (!read_json_value(r, v) || !r.finish()) return r.take_error();
  return v;
}

}  // namespace vimo::json
