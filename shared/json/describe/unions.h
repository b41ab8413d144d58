// The codec of tagged unions and the reading of a whole received message. A message is an object
// with its tag under the union's tag key, or an array whose first element is the tag; the kind's
// members follow its table.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shared/json/describe/records.h"
#include "shared/json/shared_text.h"

namespace vimo::json {

namespace detail {

template <class U>
struct UnionOps;

template <class... Ks>
struct UnionOps<std::variant<Ks...>> {
  using U = std::variant<Ks...>;
  static constexpr auto& table = tables::union_table<U>;
  static constexpr std::size_t K = sizeof...(Ks);
  static_assert((IsKind<Ks> && ...), "every alternative of a tagged union is declared with kind()");

  static constexpr const auto& tags = tables::union_tags<U>;

  static constexpr bool no_member_named_like_tag() {
    return ((RecordOps<Ks>::find_constexpr(table.tag_key) < 0) && ...);
  }
  static_assert(!table.name.empty() && !table.tag_key.empty(), "a tagged union needs its name and tag key");
  static_assert(distinct_nonempty(tags), "every kind of a tagged union has its own non-empty wire tag");
  static_assert(no_member_named_like_tag(), "no kind of a tagged union has a member named like its tag key");

  static int find(std::string_view tag) {
    for (std::size_t i = 0; i < K; ++i) {
      if (key_equals(tags[i], tag)) return static_cast<int>(i);
    }
    return -1;
  }
  static std::string unknown_tag(std::string_view tag) {
    return unknown_variant_message(tag, tags.data(), tags.size());
  }
  static std::string description() {
    std::string s = "internally tagged enum ";
    s.append(table.name);
    return s;
  }

  template <std::size_t I>
  using KindAt = std::variant_alternative_t<I, U>;

  template <std::size_t I>
  static bool decode_kind_members(std::span<const BufferedMember> m, U& out, std::string& err) {
    return RecordOps<KindAt<I>>::decode_members(m, out.template emplace<I>(), err);
  }
  template <std::size_t I>
  static bool decode_kind_elements(std::span<const BufferedValue> v, U& out, std::string& err) {
    return RecordOps<KindAt<I>>::decode_elements(v, out.template emplace<I>(), err, table.name);
  }
  // The tag member of kind I as constant text, when its key and tag are plain JSON text.
  template <std::size_t I>
  static constexpr auto tag_text = separated_string_member_text<table.tag_key.size(), tags[I].size()>(table.tag_key,
                                                                                                      tags[I]);
  template <std::size_t I>
  static void write_kind(JsonWriter& w, const U& v) {
    ObjectWriter o(w);
    if constexpr (is_plain_json_text(table.tag_key) && is_plain_json_text(tags[I])) {
      o.text_with_separator(tag_text<I>);
    } else {
      write_type_tag(o, table.tag_key, tags[I]);
    }
    RecordOps<KindAt<I>>::write_members(o, std::get<I>(v));
    o.end();
  }

  using MembersDecoder = bool (*)(std::span<const BufferedMember>, U&, std::string&);
  using ElementsDecoder = bool (*)(std::span<const BufferedValue>, U&, std::string&);
  using Writer = void (*)(JsonWriter&, const U&);
  static constexpr std::array<MembersDecoder, K> members_decoders = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<MembersDecoder, K>{&decode_kind_members<Is>...};
  }
  (std::make_index_sequence<K>{});
  static constexpr std::array<ElementsDecoder, K> elements_decoders =
      []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<ElementsDecoder, K>{&decode_kind_elements<Is>...};
  }
  (std::make_index_sequence<K>{});
  static constexpr std::array<Writer, K> writers = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<Writer, K>{&write_kind<Is>...};
  }
  (std::make_index_sequence<K>{});

  // A nested union from a buffered value: the tag may be a string or the kind's index.
  static bool decode(const BufferedValue& v, U& out, std::string& err) {
    auto tag_from = [&](const BufferedValue& t, int& index) {
      if (t.kind() == BufferedValue::Kind::string) {
        index = find(t.as_string());
        if (index < 0) {
          err = unknown_tag(t.as_string());
          return false;
        }
        return true;
      }
      if (t.kind() == BufferedValue::Kind::u64) {
        if (t.as_u64() >= K) {
          std::string expected = "variant index 0 <= i < ";
          append_u64(expected, K);
          err = invalid_value_message(describe_unsigned(t.as_u64()), expected);
          return false;
        }
        index = static_cast<int>(t.as_u64());
        return true;
      }
      return fail_type(t, "variant identifier", err);
    };
    if (v.kind() == BufferedValue::Kind::object) {
      int index = -1;
      for (const auto& m : v.members()) {
        if (!key_equals(m.key, table.tag_key)) continue;
        if (index >= 0) {
          err = duplicate_field_message(table.tag_key);
          return false;
        }
        if (!tag_from(m.value, index)) return false;
      }
      if (index < 0) {
        err = missing_field_message(table.tag_key);
        return false;
      }
      // The tag member is no member of any kind, so the kind reader passes over it.
      return members_decoders[static_cast<std::size_t>(index)](v.members(), out, err);
    }
    if (v.kind() == BufferedValue::Kind::array) {
      auto items = v.items();
      if (items.empty()) {
        err = missing_field_message(table.tag_key);
        return false;
      }
      int index = -1;
      if (!tag_from(items[0], index)) return false;
      return elements_decoders[static_cast<std::size_t>(index)](items.subspan(1), out, err);
    }
    err = invalid_type_message(v.describe(), description());
    return false;
  }

  // Reads the tag string at the read position (whitespace skipped): the kind's index, or an
  // error placed after the value.
  static bool read_tag_text(TextReader& r, int& index) {
    int c = r.peek_ws();
    if (c != '"') {
      if (c == -1) return r.fail_peek(syntax::kEofWhileParsingValue);
      return r.fail_invalid_type("variant identifier");
    }
    r.eat();
    std::string_view s;
    if (!r.parse_string(s)) return false;
    index = find(s);
    if (index < 0) {
      r.fail_value(unknown_tag(s));
      r.fix_position();
      return false;
    }
    return true;
  }

  // A whole message: the tag anywhere, every other member buffered, then the kind decoded.
  static JsonResult<U> parse_text(std::string_view text) {
    TextReader r(text);
    BufferedScratch scratch;
    BufferedArena& arena = scratch.get().arena;
    BufferedBuilder& builder = scratch.get().builder;
    U out;
    std::string err;
    int c = r.peek_ws();
    if (c == '{') {
      if (!r.enter()) return r.take_error();
      r.eat();
      std::vector<BufferedMember>& members = scratch.get().members;
      int index = -1;
      bool first = true;
      bool ok = true;
      std::string_view k;
      for (int has; (has = r.next_key(first, k)) != 0;) {
        if (has < 0) return r.take_error();
        bool is_tag = key_equals(k, table.tag_key);
        if (is_tag && index >= 0) {
          r.fail_value(duplicate_field_message(table.tag_key));
          ok = false;
          break;
        }
        if (!is_tag && !r.in_input(k)) k = arena.copy_string(k);
        if (!r.colon()) return r.take_error();
        if (is_tag) {
          if (!read_tag_text(r, index)) return r.take_error();
          continue;
        }
        BufferedValue v;
        if (!builder.build(r, v)) return r.take_error();
        members.push_back(BufferedMember{k, v});
      }
      r.leave();
      if (ok && index < 0) {
        r.fail_value(missing_field_message(table.tag_key));
        ok = false;
      }
      if (!ok) {
        r.close_and_fix('}');
        return r.take_error();
      }
      if (!r.end_map()) return r.take_error();
      if (!members_decoders[static_cast<std::size_t>(index)](members, out, err)) return JsonError(std::move(err));
      if (!r.finish()) return r.take_error();
      return out;
    }
    if (c == '[') {
      if (!r.enter()) return r.take_error();
      r.eat();
      bool first = true;
      int has = r.next_element(first);
      if (has < 0) return r.take_error();
      if (has == 0) {
        r.leave();
        r.fail_value(missing_field_message(table.tag_key));
        r.close_and_fix(']');
        return r.take_error();
      }
      int index;
      if (!read_tag_text(r, index)) return r.take_error();
      std::vector<BufferedValue>& items = scratch.get().items;
      for (;;) {
        has = r.next_element(first);
        if (has < 0) return r.take_error();
        if (has == 0) break;
        BufferedValue v;
        if (!builder.build(r, v)) return r.take_error();
        items.push_back(v);
      }
      r.leave();
      if (!r.end_seq()) return r.take_error();
      if (!elements_decoders[static_cast<std::size_t>(index)](items, out, err)) return JsonError(std::move(err));
      if (!r.finish()) return r.take_error();
      return out;
    }
    if (c == -1) {
      r.fail_peek(syntax::kEofWhileParsingValue);
      return r.take_error();
    }
    r.fail_invalid_type(description());
    return r.take_error();
  }
};

}  // namespace detail

template <tables::HasUnionTable U>
struct Codec<U> {
  using Ops = detail::UnionOps<U>;
  static std::string expected() { return Ops::description(); }
  static bool read(const BufferedValue& v, U& out, std::string& err) { return Ops::decode(v, out, err); }
  // Inside a text read directly, a nested union is buffered first so the tag may stand anywhere.
  static bool read(TextReader& r, U& out) {
    BufferedArena arena;
    BufferedBuilder b(arena);
    BufferedValue v;
    if (!b.build(r, v)) return false;
    std::string err;
    if (Ops::decode(v, out, err)) return true;
    r.fail_value(std::move(err));
    r.fix_position();
    return false;
  }
  static void write(JsonWriter& w, const U& v) { Ops::writers[v.index()](w, v); }
};

// A whole received message of a tagged union: the tag may stand anywhere. Every member other
// than the tag is buffered whole before the kind is read, so a member the kind does not declare
// is still held to every syntax rule (number ranges and the depth limit included). Errors of the
// kind's members carry no position.
template <tables::HasUnionTable U>
JsonResult<U> parse_union_text(std::string_view text) {
  return detail::UnionOps<U>::parse_text(text);
}
// The same, where `SharedText` members borrow their strings from `text` (shared_text.h).
template <tables::HasUnionTable U>
JsonResult<U> parse_union_text(const std::shared_ptr<const std::string>& text) {
  LentText lent(text);
  return detail::UnionOps<U>::parse_text(*text);
}

}  // namespace vimo::json
