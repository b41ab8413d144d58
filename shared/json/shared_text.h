// A string member that can be read without a copy: while a whole message is read from a shared
// text (`parse_union_text` with a `std::shared_ptr<const std::string>`), a `SharedText` member
// whose string has no escapes is the slice of that text, and keeps the text alive for as long as
// it is held. Read any other way (a plain text, an escaped string) it holds a copy of its own.
// It writes as the string it holds, so its JSON is that of a `std::string` member.
//
// Meant for the large members of received messages (a chunk's Base64 text), where the copy
// would cost more than the rest of the message's reading.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shared/json/describe/codecs.h"

namespace vimo::json {

class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string text);
  // `slice` lies within `*owner`.
  SharedText(std::shared_ptr<const std::string> owner, std::string_view slice)
      : owner_(std::move(owner)), view_(slice) {}

  std::string_view view() const { return view_; }
  bool empty() const { return view_.empty(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view_ == b.view_; }

 private:
  std::shared_ptr<const std::string> owner_;
  std::string_view view_;
};

// Marks `text` as the shared text being read on this thread, for as long as it lives. The
// reading of a message is synchronous, so the mark is never seen by another message's reading.
class LentText {
 public:
  explicit LentText(const std::shared_ptr<const std::string>& text);
  ~LentText();
  LentText(const LentText&) = delete;
  LentText& operator=(const LentText&) = delete;

  // The text that `slice` lies within, when it is the one marked on this thread; else null.
  static std::shared_ptr<const std::string> owner_of(std::string_view slice);

 private:
  const std::shared_ptr<const std::string>* previous_;
};

// A slice of the marked text, borrowed; anything else, copied.
inline SharedText shared_or_copied(std::string_view s) {
  if (auto owner = LentText::owner_of(s)) return SharedText(std::move(owner), s);
  return SharedText(std::string(s));
}

template <>
struct Codec<SharedText> {
  static std::string expected() { return "a string"; }
  static bool read(const BufferedValue& v, SharedText& out, std::string& err) {
    if (v.kind() != BufferedValue::Kind::string) return fail_type(v, "a string", err);
    out = shared_or_copied(v.as_string());
    return true;
  }
  static bool read(TextReader& r, SharedText& out) {
    int c = r.peek_ws();
    if (c == '"') {
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      // A decoded escape lives in the reader's scratch buffer, no slice of the text: it is copied.
      out = shared_or_copied(s);
      return true;
    }
    if (c == -1) return r.fail_peek(syntax::kEofWhileParsingValue);
    return r.fail_invalid_type("a string");
  }
  static void write(JsonWriter& w, const SharedText& v) { w.string(v.view()); }
};

}  // namespace vimo::json
