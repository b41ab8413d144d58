// A whole received JSON value held as read, so that a tagged union's tag may stand anywhere:
// objects as key/value lists in input order (repeated keys kept). Strings without escapes are
// slices of the input text; the document must not outlive the text it was read from.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json/reader.h"

namespace vimo::json {

struct BufferedMember;

class BufferedValue {
 public:
  enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

  BufferedValue() : u_(0) {}
  static BufferedValue make_null() { return BufferedValue(); }
  static BufferedValue make_bool(bool v) {
    BufferedValue b;
    b.kind_ = Kind::boolean;
    b.b_ = v;
    return b;
  }
  static BufferedValue make_number(const Number& n);
  static BufferedValue make_string(std::string_view s) {
    BufferedValue b;
    b.kind_ = Kind::string;
    b.s_ = s.data();
    b.n_ = s.size();
    return b;
  }
  static BufferedValue make_array(const BufferedValue* items, std::size_t n) {
    BufferedValue b;
    b.kind_ = Kind::array;
    b.a_ = items;
    b.n_ = n;
    return b;
  }
  static BufferedValue make_object(const BufferedMember* members, std::size_t n) {
    BufferedValue b;
    b.kind_ = Kind::object;
    b.m_ = members;
    b.n_ = n;
    return b;
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool as_bool() const { return b_; }
  std::uint64_t as_u64() const { return u_; }
  bool is_number() const { return kind_ == Kind::u64 || kind_ == Kind::i64 || kind_ == Kind::f64; }
  Number number() const;
  std::string_view as_string() const { return {s_, n_}; }
  std::span<const BufferedValue> items() const { return {a_, n_}; }
  std::span<const BufferedMember> members() const;

  // How the value is shown in invalid-type errors: "null", "boolean `true`", "integer `5`",
  // "floating point `5.0`", "string \"x\"", "sequence", "map".
  std::string describe() const;

 private:
  Kind kind_ = Kind::null;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    const char* s_;
    const BufferedValue* a_;
    const BufferedMember* m_;
  };
  std::size_t n_ = 0;
};

struct BufferedMember {
  std::string_view key;
  BufferedValue value;
};

inline std::span<const BufferedMember> BufferedValue::members() const { return {m_, n_}; }

// Owns the nodes and the unescaped strings of buffered values.
class BufferedArena {
 public:
  BufferedArena() = default;
  BufferedArena(const BufferedArena&) = delete;
  BufferedArena& operator=(const BufferedArena&) = delete;
  BufferedArena(BufferedArena&&) = default;
  BufferedArena& operator=(BufferedArena&&) = default;

  void* allocate(std::size_t bytes, std::size_t align);
  std::string_view copy_string(std::string_view s);
  // Frees every node; the largest block is kept for the next values.
  void reset();
  // Gives all room back when the kept block is larger than `limit` bytes.
  void release_if_above(std::size_t limit);

 private:
  struct Block {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  unsigned char* cur_ = nullptr;
  std::size_t left_ = 0;
};

// Builds buffered values from a text reader under all syntax rules and the depth limit.
class BufferedBuilder {
 public:
  explicit BufferedBuilder(BufferedArena& arena) : arena_(arena) {}
  // Reads the next JSON value whole.
  bool build(TextReader& r, BufferedValue& out);
  // Copies a list of members collected by a caller into the arena.
  std::span<const BufferedMember> keep_members(std::span<const BufferedMember> m);
  std::span<const BufferedValue> keep_items(std::span<const BufferedValue> v);
  BufferedArena& arena() { return arena_; }
  // Drops the lists' room when it grew past `limit` entries.
  void release_if_above(std::size_t limit);

 private:
  BufferedArena& arena_;
  std::vector<BufferedValue> items_;
  std::vector<BufferedMember> members_;
};

// A buffered value with the arena that holds it.
struct BufferedDocument {
  BufferedArena arena;
  BufferedValue root;
};

// The room a whole-message reading reuses on its thread from one message to the next: the
// arena, the builder's lists and the message's own member and element lists. Everything in it is
// freed (and room that grew past 64 KiB given back) when the holder ends; a nested use on the
// same thread gets room of its own.
class BufferedScratch {
 public:
  BufferedScratch();
  ~BufferedScratch();
  BufferedScratch(const BufferedScratch&) = delete;
  BufferedScratch& operator=(const BufferedScratch&) = delete;

  struct Room {
    BufferedArena arena;
    BufferedBuilder builder{arena};
    std::vector<BufferedMember> members;
    std::vector<BufferedValue> items;
  };
  Room& get() { return *room_; }

 private:
  Room* room_;
  std::unique_ptr<Room> local_;
};

// `buffer_json_value`: reads the next value of the reader whole.
bool buffer_json_value(TextReader& r, BufferedDocument& doc);

}  // namespace vimo::json
