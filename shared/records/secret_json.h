// The JSON form of a secret string (written and read as an ordinary JSON string), and its release.
#pragma once

#include <optional>

#include "shared/base/secret_string.h"
#include "shared/json/describe.h"

namespace vimo {

// Releases a secret: its text and then its whole reserved capacity are overwritten with zeros,
// the memory is freed and the value is left none.
inline void drop_secret_string(std::optional<SecretString>& secret) noexcept {
  if (secret) secret->clear();  // the zeroing allocator wipes the whole block it gives back
  secret.reset();
}

}  // namespace vimo

namespace vimo::json {

template <>
struct Codec<SecretString> {
  static std::string expected() { return "a string"; }
  static bool read(const BufferedValue& v, SecretString& out, std::string& err) {
    if (v.kind() != BufferedValue::Kind::string) return fail_type(v, "a string", err);
    out.assign(v.as_string());
    return true;
  }
  static bool read(TextReader& r, SecretString& out) {
    std::string text;
    bool ok = Codec<std::string>::read(r, text);
    if (ok) out.assign(text);
    secure_zero(text.data(), text.capacity());
    return ok;
  }
  static void write(JsonWriter& w, const SecretString& v) { w.string(v.view()); }
};

}  // namespace vimo::json
