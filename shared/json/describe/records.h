// The codec of records and of the kinds of tagged unions: read in the object form (members by
// key, in any order) or the array form (members by place), written as an object in declaration
// order, with the absence rules of each member's table entry.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "shared/json/describe/codecs.h"

namespace vimo::json {

namespace detail {

template <class T>
concept IsRecord = tables::HasRecordTable<T> && !tables::record_table<T>.is_kind;
template <class T>
concept IsKind = tables::HasRecordTable<T> && tables::record_table<T>
.is_kind;

template <class T>
struct RecordOps {
  static constexpr auto& table = tables::record_table<T>;
  using Table = std::remove_cvref_t<decltype(table)>;
  static constexpr std::size_t N = Table::size;

  template <std::size_t I>
  using MemberAt = std::remove_cvref_t<decltype(std::get<I>(table.members))>;
  template <std::size_t I>
  using ValueAt = typename MemberAt<I>::value_type;

  static constexpr std::array<std::string_view, N> keys = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<std::string_view, N>{std::get<Is>(table.members).key...};
  }
  (std::make_index_sequence<N>{});

  static constexpr bool last_member_rule() {
    return []<std::size_t... Is>(std::index_sequence<Is...>) {
      return ((!must_be_last_member<ValueAt<Is>>::value || Is + 1 == N) && ...);
    }
    (std::make_index_sequence<N>{});
  }
  static_assert(!table.name.empty(), "a record or kind table needs its name");
  static_assert(distinct_nonempty(keys), "every member of a record or kind table has its own non-empty key");
  static_assert(last_member_rule(), "the envelope member is the last member of its table");

  static int find(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key_equals(keys[i], key)) return static_cast<int>(i);
    }
    return -1;
  }
  static constexpr int find_constexpr(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  static std::string counted(std::string_view union_name) {
    return counted_description(table.name, table.is_kind, union_name, N);
  }

  // The absence value of member I. Readers fill freshly constructed records, so a defaulted
  // member without `make_default` keeps the value a default-constructed record gives it.
  template <std::size_t I>
  static void set_absent(T& out) {
    constexpr auto& m = std::get<I>(table.members);
    if constexpr (m.absence == Absence::optional || m.absence == Absence::optional_defaulted) {
      (out.*(m.ptr)).reset();
    } else if constexpr (m.absence == Absence::defaulted) {
      if constexpr (m.has_make_default) out.*(m.ptr) = m.make_default();
    }
  }
  static const T& default_record() {
    static const T d{};
    return d;
  }

  // Object form, after the last member: the first required member never set, then the
  // absence values.
  static bool finish_object(const bool* seen, T& out, std::string& err) {
    bool ok = [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      return ((std::get<Is>(table.members).absence != Absence::required || seen[Is] ||
               (err = missing_field_message(keys[Is]), false)) &&
              ...);
    }
    (std::make_index_sequence<N>{});
    if (!ok) return false;
    [&]<std::size_t... Is>(std::index_sequence<Is...>) { ((seen[Is] ? void() : set_absent<Is>(out)), ...); }
    (std::make_index_sequence<N>{});
    return true;
  }

  // Array form, member I missing at the end of the array.
  template <std::size_t I>
  static bool absent_element(T& out, std::string& err, std::string_view union_name) {
    constexpr auto& m = std::get<I>(table.members);
    if constexpr (m.absence == Absence::required || m.absence == Absence::optional || m.required_in_array) {
      err = invalid_length_message(I, counted(union_name));
      return false;
    } else {
      set_absent<I>(out);
      return true;
    }
  }

  // Buffered decoding.
  template <std::size_t I>
  static bool read_member(const BufferedValue& v, T& out, std::string& err) {
    return Codec<ValueAt<I>>::read(v, out.*(std::get<I>(table.members).ptr), err);
  }
  using BufferedReader = bool (*)(const BufferedValue&, T&, std::string&);
  static constexpr std::array<BufferedReader, N> buffered_readers = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<BufferedReader, N>{&read_member<Is>...};
  }
  (std::make_index_sequence<N>{});

  static bool decode_members(std::span<const BufferedMember> members, T& out, std::string& err) {
    bool seen[N + 1] = {};
    for (const auto& m : members) {
      int i = find(m.key);
      if (i < 0) continue;
      if (seen[i]) {
        err = duplicate_field_message(keys[static_cast<std::size_t>(i)]);
        return false;
      }
      seen[i] = true;
      if (!buffered_readers[static_cast<std::size_t>(i)](m.value, out, err)) return false;
    }
    return finish_object(seen, out, err);
  }

  static bool decode_elements(std::span<const BufferedValue> items, T& out, std::string& err,
                              std::string_view union_name) {
    bool ok = [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      return ((Is < items.size() ? read_member<Is>(items[Is], out, err) : absent_element<Is>(out, err, union_name)) &&
              ...);
    }
    (std::make_index_sequence<N>{});
    if (!ok) return false;
    if (items.size() > N) {
      err = invalid_length_message(items.size(), elements_in_sequence_text(N));
      return false;
    }
    return true;
  }

  static bool decode(const BufferedValue& v, T& out, std::string& err, std::string_view union_name) {
    if (v.kind() == BufferedValue::Kind::object) return decode_members(v.members(), out, err);
    if (v.kind() == BufferedValue::Kind::array) return decode_elements(v.items(), out, err, union_name);
    err = invalid_type_message(v.describe(), record_description(table.name, table.is_kind, union_name));
    return false;
  }

  // Direct text reading (records only: a kind is read from a buffered message).
  template <std::size_t I>
  static bool read_member_text(TextReader& r, T& out) {
    return Codec<ValueAt<I>>::read(r, out.*(std::get<I>(table.members).ptr));
  }
  using TextMemberReader = bool (*)(TextReader&, T&);
  static constexpr std::array<TextMemberReader, N> text_readers = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<TextMemberReader, N>{&read_member_text<Is>...};
  }
  (std::make_index_sequence<N>{});

  // The members of an object up to (not including) its closing brace.
  static bool read_members_text(TextReader& r, T& out) {
    bool seen[N + 1] = {};
    bool first = true;
    std::string_view k;
    for (int has; (has = r.next_key(first, k)) != 0;) {
      if (has < 0) return false;
      int i = find(k);
      if (i >= 0 && seen[i]) return r.fail_value(duplicate_field_message(keys[static_cast<std::size_t>(i)]));
      if (!r.colon()) return false;
      if (i < 0) {
        if (!r.skip_value(false)) return false;
        continue;
      }
      seen[i] = true;
      if (!text_readers[static_cast<std::size_t>(i)](r, out)) return false;
    }
    std::string err;
    if (!finish_object(seen, out, err)) return r.fail_value(std::move(err));
    return true;
  }

  // The elements of the array form up to (not including) the closing bracket.
  static bool read_elements_text(TextReader& r, T& out) {
    std::string err;
    bool first = true;
    bool ok = [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      return ([&] {
        int has = r.next_element(first);
        if (has < 0) return false;
        if (has > 0) return read_member_text<Is>(r, out);
        if (!absent_element<Is>(out, err, {})) return r.fail_value(std::move(err));
        return true;
      }() && ...);
    }
    (std::make_index_sequence<N>{});
    return ok;
  }

  static bool read_text(TextReader& r, T& out) {
    int c = r.peek_ws();
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      bool ok = read_members_text(r, out);
      r.leave();
      if (!ok) {
        r.close_and_fix('}');
        return false;
      }
      return r.end_map();
    }
    if (c == '[') {
      if (!r.enter()) return false;
      r.eat();
      bool ok = read_elements_text(r, out);
      r.leave();
      if (!ok) {
        r.close_and_fix(']');
        return false;
      }
      return r.end_seq();
    }
    if (c == -1) return r.fail_peek(syntax::kEofWhileParsingValue);
    return r.fail_invalid_type(record_description(table.name, table.is_kind, {}));
  }

  // Writing: the members in declaration order into an open object. A plain key is written from
  // its text made at compile time, separator, quotes and colon included.
  template <std::size_t I>
  static constexpr auto key_text =
      separated_key_text<std::get<I>(table.members).key.size()>(std::get<I>(table.members).key);
  template <std::size_t I>
  [[gnu::always_inline]] static void write_member(ObjectWriter& o, const T& v) {
    constexpr auto& m = std::get<I>(table.members);
    const auto& value = v.*(m.ptr);
    if constexpr (m.absence == Absence::optional || m.absence == Absence::optional_defaulted) {
      if (m.leave_out_none && !value) return;
    }
    if constexpr (m.leave_out_default) {
      static_assert(m.absence == Absence::defaulted, "omit_when_default() is for defaulted members");
      if constexpr (m.has_make_default) {
        if (value == m.make_default()) return;
      } else {
        if (value == default_record().*(m.ptr)) return;
      }
    }
    if constexpr (is_plain_json_text(m.key)) {
      Codec<ValueAt<I>>::write(o.text_with_separator(key_text<I>), value);
    } else {
      Codec<ValueAt<I>>::write(o.key(m.key), value);
    }
  }
  static void write_members(ObjectWriter& o, const T& v) {
    [&]<std::size_t... Is>(std::index_sequence<Is...>) { (write_member<Is>(o, v), ...); }
    (std::make_index_sequence<N>{});
  }
};

}  // namespace detail

template <detail::IsRecord T>
struct Codec<T> {
  using Ops = detail::RecordOps<T>;
  static std::string expected() { return detail::record_description(Ops::table.name, false, {}); }
  static bool read(const BufferedValue& v, T& out, std::string& err) { return Ops::decode(v, out, err, {}); }
  static bool read(TextReader& r, T& out) { return Ops::read_text(r, out); }
  static void write(JsonWriter& w, const T& v) {
    ObjectWriter o(w);
    Ops::write_members(o, v);
    o.end();
  }
};

}  // namespace vimo::json
