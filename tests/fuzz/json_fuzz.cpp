// libFuzzer target for the JSON readers: whole texts into free trees, the two state files and a
// message union; checks that what is read writes back and reads again to the same value, that
// skipping a value checks what reading it checks, and that the writer always gives valid UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/json/describe.h"
#include "shared/json/envelope.h"
#include "shared/records/adhoc_session_info.h"
#include "shared/records/patch_queue_record.h"

namespace vimo::fuzz {

enum class Codec : std::uint8_t { H264, Vp9 };
constexpr auto json_enum(const Codec*) {
  using namespace json;
  return enumeration("Codec", wire(Codec::H264, "h264"), wire(Codec::Vp9, "vp9"));
}

struct Rect {
  std::int32_t x = 0;
  std::uint16_t w = 0;
  std::optional<float> scale;
  std::vector<std::string> tags;
};
constexpr auto json_record(const Rect*) {
  using namespace json;
  return record<Rect>("Rect", required("x", &Rect::x), required("w", &Rect::w),
                      optional("scale", &Rect::scale, WhenNone::leave_out), defaulted("tags", &Rect::tags));
}

struct Move {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
constexpr auto json_record(const Move*) {
  using namespace json;
  return kind<Move>("pointer_move", required("x", &Move::x), required("y", &Move::y));
}
struct Text {
  std::string text;
};
constexpr auto json_record(const Text*) { return json::kind<Text>("input_text", json::required("text", &Text::text)); }
using Event = std::variant<Move, Text>;
constexpr auto json_union(const Event*) { return json::tagged_union<Event>("Event", "kind"); }

struct Report {
  std::string device_id;
  std::optional<std::string> note;
  Codec codec = Codec::H264;
  std::vector<Rect> rects;
  std::vector<Event> events;
  json::JsonValue payload;
  std::optional<json::UtcTime> at;
  std::uint64_t count = 0;
  Envelope envelope;
};
constexpr auto json_record(const Report*) {
  using namespace json;
  return kind<Report>(
      "report", required("device_id", &Report::device_id), optional("note", &Report::note, WhenNone::write_null),
      defaulted("codec", &Report::codec), defaulted("rects", &Report::rects), defaulted("events", &Report::events),
      defaulted("payload", &Report::payload), optional_defaulted("at", &Report::at, WhenNone::leave_out),
      defaulted("count", &Report::count), defaulted("envelope", &Report::envelope, &Envelope::now));
}
struct Bye {};
constexpr auto json_record(const Bye*) { return json::kind<Bye>("bye"); }
using Message = std::variant<Report, Bye>;
constexpr auto json_union(const Message*) { return json::tagged_union<Message>("Message", "type"); }

void check_at(bool ok, int line) {
  if (!ok) {
    std::fprintf(stderr, "check failed at json_fuzz.cpp:%d\n", line);
    std::abort();
  }
}
#define check(ok) check_at((ok), __LINE__)

// The written form with the reading-time envelope taken out.
std::string stable(const Message& m) {
  if (const auto* r = std::get_if<Report>(&m)) {
    Report copy = *r;
    copy.envelope.ts = json::UtcTime{};
    return json::to_json_string(Message(copy));
  }
  return json::to_json_string(m);
}

}  // namespace vimo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vimo;
  using namespace vimo::fuzz;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The writer gives valid UTF-8 for any bytes, and valid text comes back unchanged.
  {
    json::JsonWriter w;
    w.string(text);
    check(is_valid_utf8(w.view()));
    auto back = json::parse_json_value_str(w.view());
    check(back.ok() && back->is_string());
    if (is_valid_utf8(text)) check(*back->as_string() == text);
  }

  // Invalid UTF-8 in a string is written as U+FFFD (which may also change the order of object
  // keys), so exact round trips need valid text.
  const bool valid_text = is_valid_utf8(text);
  if (auto v = json::parse_json_value_str(text); v.ok()) {
    std::string once = v->to_string();
    auto again = json::parse_json_value_str(once);
    check(again.ok());
    if (valid_text) check(again->to_string() == once && *again == *v);
  }
  if (auto p = parse_patch_queue_file(text); p.ok()) {
    auto again = parse_patch_queue_file(patch_queue_file_text(*p));
    check(again.ok());
    if (valid_text) check(*again == *p);
  }

  if (auto a = parse_adhoc_session_info(text); a.ok()) {
    auto again = parse_adhoc_session_info(adhoc_session_info_text(*a));
    check(again.ok());
    if (valid_text) check(*again == *a);
  }

  if (auto general = json::parse_union_text<Message>(text); general.ok()) {
    std::string once = stable(*general);
    auto again = json::parse_union_text<Message>(once);
    check(again.ok());
    if (valid_text) check(stable(*again) == once);
  }

  // Skipping a value checks what reading it checks, number ranges and the depth limit included,
  // and fails with the same error.
  {
    json::TextReader skip(text);
    bool skipped = skip.skip_value(true) && skip.finish();
    auto read = json::parse_json_value_str(text);
    check(skipped == read.ok());
    if (!skipped && !read.ok()) check(skip.error().text() == read.error().text());
    json::TextReader unlimited(text);
    if (unlimited.skip_value(false)) (void)unlimited.finish();
  }
  return 0;
}
