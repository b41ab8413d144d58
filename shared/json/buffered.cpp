#include "shared/json/buffered.h"

#include <cstring>
#include <memory>
#include <type_traits>

#include "shared/json/error.h"

namespace vimo::json {

BufferedValue BufferedValue::make_number(const Number& n) {
  BufferedValue b;
  switch (n.kind) {
    case Number::Kind::u64:
      b.kind_ = Kind::u64;
      b.u_ = n.u;
      break;
    case Number::Kind::i64:
      b.kind_ = Kind::i64;
      b.i_ = n.i;
      break;
    case Number::Kind::f64:
      b.kind_ = Kind::f64;
      b.d_ = n.f;
      break;
  }
  return b;
}

Number BufferedValue::number() const {
  switch (kind_) {
    case Kind::i64:
      return Number::from_i64(i_);
    case Kind::f64:
      return Number::from_f64(d_);
    default:
      return Number::from_u64(u_);
  }
}

std::string BufferedValue::describe() const {
  switch (kind_) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return describe_bool(b_);
    case Kind::u64:
      return describe_unsigned(u_);
    case Kind::i64:
      return describe_signed(i_);
    case Kind::f64:
      return describe_float(d_);
    case Kind::string:
      return describe_string(as_string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "null";
}

void* BufferedArena::allocate(std::size_t bytes, std::size_t align) {
  std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(cur_) % align) % align;
  if (pad + bytes > left_) {
    std::size_t size = blocks_.empty() ? 4096 : blocks_.back().size * 2;
    if (size < bytes + align) size = bytes + align;
    blocks_.push_back(Block{std::make_unique_for_overwrite<unsigned char[]>(size), size});
    cur_ = blocks_.back().data.get();
    left_ = size;
    pad = (align - reinterpret_cast<std::uintptr_t>(cur_) % align) % align;
  }
  void* p = cur_ + pad;
  cur_ += pad + bytes;
  left_ -= pad + bytes;
  return p;
}

std::string_view BufferedArena::copy_string(std::string_view s) {
  if (s.empty()) return {};
  auto* p = static_cast<char*>(allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

void BufferedArena::reset() {
  if (blocks_.size() > 1) {
    Block last = std::move(blocks_.back());
    blocks_.clear();
    blocks_.push_back(std::move(last));
  }
  if (!blocks_.empty()) {
    cur_ = blocks_.back().data.get();
    left_ = blocks_.back().size;
  }
}

void BufferedArena::release_if_above(std::size_t limit) {
  if (!blocks_.empty() && blocks_.back().size > limit) {
    blocks_.clear();
    cur_ = nullptr;
    left_ = 0;
  }
}

void BufferedBuilder::release_if_above(std::size_t limit) {
  if (items_.capacity() > limit) std::vector<BufferedValue>().swap(items_);
  if (members_.capacity() > limit) std::vector<BufferedMember>().swap(members_);
  items_.clear();
  members_.clear();
}

namespace {
thread_local bool t_room_in_use = false;

// Room above this is given back when a reading ends.
constexpr std::size_t kKeptArenaBytes = 64 << 10;
constexpr std::size_t kKeptListEntries = kKeptArenaBytes / sizeof(BufferedMember);

// The thread's room, made on first use and freed when the thread ends.
BufferedScratch::Room& thread_room() {
  thread_local std::unique_ptr<BufferedScratch::Room> room = std::make_unique<BufferedScratch::Room>();
  return *room;
}
}  // namespace

BufferedScratch::BufferedScratch() {
  if (t_room_in_use) {
    local_ = std::make_unique<Room>();
    room_ = local_.get();
  } else {
    t_room_in_use = true;
    room_ = &thread_room();
  }
}

BufferedScratch::~BufferedScratch() {
  if (local_) return;
  room_->arena.reset();
  room_->arena.release_if_above(kKeptArenaBytes);
  room_->builder.release_if_above(kKeptListEntries);
  auto trim = [](auto& v) {
    if (v.capacity() > kKeptListEntries) {
      std::remove_reference_t<decltype(v)>().swap(v);
    }
    v.clear();
  };
  trim(room_->members);
  trim(room_->items);
  t_room_in_use = false;
}

std::span<const BufferedMember> BufferedBuilder::keep_members(std::span<const BufferedMember> m) {
  if (m.empty()) return {};
  auto* p = static_cast<BufferedMember*>(arena_.allocate(m.size() * sizeof(BufferedMember), alignof(BufferedMember)));
  for (std::size_t i = 0; i < m.size(); ++i) new (p + i) BufferedMember(m[i]);
  return {p, m.size()};
}

std::span<const BufferedValue> BufferedBuilder::keep_items(std::span<const BufferedValue> v) {
  if (v.empty()) return {};
  auto* p = static_cast<BufferedValue*>(arena_.allocate(v.size() * sizeof(BufferedValue), alignof(BufferedValue)));
  for (std::size_t i = 0; i < v.size(); ++i) new (p + i) BufferedValue(v[i]);
  return {p, v.size()};
}

bool BufferedBuilder::build(TextReader& r, BufferedValue& out) {
  Scalar scalar;
  int k = r.next_scalar(scalar);
  if (k < 0) return false;
  if (k > 0) {
    switch (scalar.kind) {
      case Scalar::Kind::null:
        out = BufferedValue::make_null();
        break;
      case Scalar::Kind::boolean:
        out = BufferedValue::make_bool(scalar.boolean);
        break;
      case Scalar::Kind::number:
        out = BufferedValue::make_number(scalar.number);
        break;
      case Scalar::Kind::string:
        // A slice of the input stays as it is; an unescaped copy goes to the arena.
        out = BufferedValue::make_string(r.in_input(scalar.string) ? scalar.string : arena_.copy_string(scalar.string));
        break;
    }
    return true;
  }
  if (!r.enter()) return false;
  bool first = true;
  if (r.peek() == '[') {
    r.eat();
    std::size_t base = items_.size();
    for (int has; (has = r.next_element(first)) != 0;) {
      if (has < 0) return false;
      BufferedValue e;
      if (!build(r, e)) return false;
      items_.push_back(e);
    }
    r.leave();
    if (!r.end_seq()) return false;
    auto kept = keep_items(std::span<const BufferedValue>(items_.data() + base, items_.size() - base));
    items_.resize(base);
    out = BufferedValue::make_array(kept.data(), kept.size());
    return true;
  }
  r.eat();
  std::size_t base = members_.size();
  std::string_view key;
  for (int has; (has = r.next_key(first, key)) != 0;) {
    if (has < 0) return false;
    if (!r.in_input(key)) key = arena_.copy_string(key);
    if (!r.colon()) return false;
    BufferedValue e;
    if (!build(r, e)) return false;
    members_.push_back(BufferedMember{key, e});
  }
  r.leave();
  if (!r.end_map()) return false;
  auto kept = keep_members(std::span<const BufferedMember>(members_.data() + base, members_.size() - base));
  members_.resize(base);
  out = BufferedValue::make_object(kept.data(), kept.size());
  return true;
}

bool buffer_json_value(TextReader& r, BufferedDocument& doc) {
  BufferedBuilder b(doc.arena);
  return b.build(r, doc.root);
}

}  // namespace vimo::json
