#include "shared/json/describe.h"

#include <cmath>

#include <gtest/gtest.h>

#include "shared/json/envelope.h"

namespace vimo::jtest {

// A record with every absence class.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::optional<std::uint32_t> count;
  std::uint16_t port = 161;
  std::vector<std::string> tags;
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr std::uint16_t default_port() { return 161; }
constexpr auto json_record(const Sample*) {
  using namespace json;
  return record<Sample>("Sample", required("name", &Sample::name),
                        optional("note", &Sample::note, WhenNone::write_null),
                        optional_defaulted("count", &Sample::count, WhenNone::leave_out),
                        defaulted("port", &Sample::port, &default_port), defaulted("tags", &Sample::tags));
}

// Members left out while they hold their defaults.
struct Holder {
  Sample sample;
  std::uint16_t port = 161;
};
constexpr auto json_record(const Holder*) {
  using namespace json;
  return record<Holder>("Holder", defaulted("sample", &Holder::sample).omit_when_default(),
                        defaulted("port", &Holder::port, &default_port).omit_when_default());
}

enum class Color : std::uint8_t { Red, Green, Blue };
constexpr auto json_enum(const Color*) {
  using namespace json;
  return enumeration("Color", wire(Color::Red, "red"), wire(Color::Green, "green"), wire(Color::Blue, "blue"));
}

struct Painted {
  Color color = Color::Red;
  float alpha = 1.0f;
  std::int32_t x = 0;
  std::optional<json::UtcTime> at;
  json::JsonValue extra;
};
constexpr auto json_record(const Painted*) {
  using namespace json;
  return record<Painted>("Painted", required("color", &Painted::color), defaulted("alpha", &Painted::alpha),
                         defaulted("x", &Painted::x), optional_defaulted("at", &Painted::at, WhenNone::leave_out),
                         defaulted("extra", &Painted::extra));
}

// A nested union tagged by "kind".
struct Stop {
  std::uint32_t pid = 0;
};
constexpr auto json_record(const Stop*) { return json::kind<Stop>("process_stop", json::required("pid", &Stop::pid)); }
struct Kill {
  std::uint32_t pid = 0;
};
constexpr auto json_record(const Kill*) {
  return json::kind<Kill>("process_force_kill", json::required("pid", &Kill::pid));
}
struct ServiceStop {
  std::string name;
};
constexpr auto json_record(const ServiceStop*) {
  return json::kind<ServiceStop>("service_stop", json::required("name", &ServiceStop::name));
}
struct ServiceKill {
  std::string name;
};
constexpr auto json_record(const ServiceKill*) {
  return json::kind<ServiceKill>("service_force_kill", json::required("name", &ServiceKill::name));
}
using Action = std::variant<Stop, Kill, ServiceStop, ServiceKill>;
constexpr auto json_union(const Action*) { return json::tagged_union<Action>("Action", "kind"); }

// A message union tagged by "type".
struct Heartbeat {
  std::string device_id;
  std::string build_id;
  std::uint64_t uptime_secs = 0;
  Envelope envelope;
};
constexpr auto json_record(const Heartbeat*) {
  using namespace json;
  return kind<Heartbeat>("heartbeat", required("device_id", &Heartbeat::device_id),
                         required("build_id", &Heartbeat::build_id), required("uptime_secs", &Heartbeat::uptime_secs),
                         defaulted("envelope", &Heartbeat::envelope, &Envelope::now));
}
struct Explore {
  std::string device_id;
  Action action;
  std::vector<Sample> samples;
  std::optional<Painted> painted;
};
constexpr auto json_record(const Explore*) {
  using namespace json;
  return kind<Explore>("system_explorer_action", required("device_id", &Explore::device_id),
                       required("action", &Explore::action), defaulted("samples", &Explore::samples),
                       optional("painted", &Explore::painted, WhenNone::leave_out));
}
struct Upgrade {};
constexpr auto json_record(const Upgrade*) { return json::kind<Upgrade>("upgrade_to_persistent"); }
// Keys that are not plain ASCII text, after a member that may be left out.
struct OddKeys {
  std::optional<std::string> first;
  std::uint32_t quoted = 0;
  std::uint32_t accented = 0;
};
constexpr auto json_record(const OddKeys*) {
  using namespace json;
  return record<OddKeys>("OddKeys", optional("first", &OddKeys::first, WhenNone::leave_out),
                         required("say \"hi\"", &OddKeys::quoted), required("caf\xc3\xa9", &OddKeys::accented));
}

using Message = std::variant<Heartbeat, Explore, Upgrade>;
constexpr auto json_union(const Message*) { return json::tagged_union<Message>("Message", "type"); }

}  // namespace vimo::jtest

namespace vimo::json {
namespace {

using namespace vimo::jtest;

// Buffers a text and decodes it the way nested values are decoded.
template <class T>
JsonResult<T> decode(std::string_view text) {
  TextReader r(text);
  BufferedDocument doc;
  if (!buffer_json_value(r, doc)) return r.take_error();
  return read_buffered<T>(doc.root);
}

template <class T>
std::string decode_error(std::string_view text) {
  auto r = decode<T>(text);
  return r.ok() ? std::string("<ok>") : r.error().text();
}

TEST(RecordTableTest, ObjectFormAbsenceClasses) {
  auto r = decode<Sample>(R"({"name":"n"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Sample{"n", std::nullopt, std::nullopt, 161, {}}));
  r = decode<Sample>(R"({"tags":["a"],"zzz":{"deep":[[[1]]]},"port":8080,"count":null,"note":null,"name":"n"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Sample{"n", std::nullopt, std::nullopt, 8080, {"a"}}));
  r = decode<Sample>(R"({"na\u006de":"esc"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "esc");
}

TEST(RecordTableTest, ObjectFormErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `name`"},
      {R"({"Name":"x"})", "missing field `name`"},
      {R"({"name":"n","name":"m"})", "duplicate field `name`"},
      {R"({"name":"n","name":5})", "duplicate field `name`"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":[1]})", "invalid type: sequence, expected a string"},
      {R"({"name":5.0})", "invalid type: floating point `5.0`, expected a string"},
      {R"({"name":"n","port":null})", "invalid type: null, expected u16"},
      {R"({"name":"n","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"name":"n","port":5.0})", "invalid type: floating point `5.0`, expected u16"},
      {R"({"name":"n","port":-0})", "invalid type: floating point `-0.0`, expected u16"},
      // The 64-bit float form: plain up to 1e15 with ".0" for whole values, exponent form beyond.
      {R"({"name":"n","port":1e15})", "invalid type: floating point `1000000000000000.0`, expected u16"},
      {R"({"name":"n","port":1e16})", "invalid type: floating point `1e+16`, expected u16"},
      {R"({"name":"n","port":1e300})", "invalid type: floating point `1e+300`, expected u16"},
      {R"({"name":"n","port":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u16"},
      {R"({"name":"n","port":-2E20})", "invalid type: floating point `-2e+20`, expected u16"},
      {R"({"name":"n","port":12.5e1})", "invalid type: floating point `125.0`, expected u16"},
      {R"({"name":"n","port":2.5})", "invalid type: floating point `2.5`, expected u16"},
      {R"({"name":"n","port":1e-7})", "invalid type: floating point `1e-7`, expected u16"},
      {R"({"name":"n","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"n","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","tags":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"n","tags":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"name":"n","tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"note":"q\"\\\n"})", "missing field `name`"},
      {R"({"name":"n","note":true})", "invalid type: boolean `true`, expected a string"},
      {R"("x\"y")", "invalid type: string \"x\\\"y\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      // The first failure in the order of the text ends the read.
      {R"({"port":"x","name":5})", "invalid type: string \"x\", expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<Sample>(c.text), c.error) << c.text;
}

TEST(RecordTableTest, ArrayForm) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([])", "invalid length 0, expected struct Sample with 5 elements"},
      {R"(["n"])", "invalid length 1, expected struct Sample with 5 elements"},
      {R"(["n",null])", "<ok>"},
      {R"(["n","x",3,8080,["a"]])", "<ok>"},
      {R"(["n",null,null,1,[],5])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["n",null,"three"])", "invalid type: string \"three\", expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<Sample>(c.text), c.error) << c.text;
  auto r = decode<Sample>(R"(["n",null])");
  EXPECT_EQ(*r, (Sample{"n", std::nullopt, std::nullopt, 161, {}}));
  r = decode<Sample>(R"(["n","x",3,8080,["a"]])");
  EXPECT_EQ(*r, (Sample{"n", "x", 3u, 8080, {"a"}}));
}

TEST(RecordTableTest, DirectTextErrorsCarryPositions) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"n","name":"m"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"n","tags":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"(["n"])", "invalid length 1, expected struct Sample with 5 elements at line 1 column 5"},
      {R"(["n",null,null,1,[],5])", "trailing characters at line 1 column 21"},
      {R"(["n",null,null,1,[],])", "trailing comma at line 1 column 21"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"({"name":"n"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"n","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {"{\"name\":\"n\",\n\"x\":[1,}", "expected value at line 2 column 8"},
      {"{\"name\":\"n\",\n\"x\":[1,]}", "trailing comma at line 2 column 8"},
  };
  for (const auto& c : cases) {
    auto r = parse_record_text<Sample>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  auto ok = parse_record_text<Sample>(" [\"n\", \"x\"] \n ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->note, "x");
}

TEST(RecordTableTest, WritesInDeclarationOrderWithNoneForms) {
  EXPECT_EQ(to_json_string(Sample{"n", std::nullopt, std::nullopt, 161, {}}),
            R"({"name":"n","note":null,"port":161,"tags":[]})");
  EXPECT_EQ(to_json_string(Sample{"n", "x", 3u, 1, {"a", "b"}}),
            R"({"name":"n","note":"x","count":3,"port":1,"tags":["a","b"]})");
}

TEST(RecordTableTest, MembersLeftOutAtTheirDefaults) {
  EXPECT_EQ(to_json_string(Holder{}), "{}");
  Holder h;
  h.sample.tags = {"x"};
  h.port = 1;
  EXPECT_EQ(to_json_string(h), R"({"sample":{"name":"","note":null,"port":161,"tags":["x"]},"port":1})");
  auto back = decode<Holder>(to_json_string(Holder{}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->port, 161);
  EXPECT_EQ(back->sample, Sample{});
}

TEST(RecordTableTest, BytesInputRefusesInvalidUtf8) {
  EXPECT_EQ(parse_record_text<Sample>("{\"name\":\"a\xff\"}", true).error().text(),
            "invalid unicode code point at line 1 column 12");
  EXPECT_TRUE(parse_record_text<Sample>("{\"name\":\"a\xff\"}").ok());
  // Members that are skipped are held to the same rule: their names and strings at any depth, with
  // or without escapes beside the bad byte.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"name\":\"a\",\"extra\":\"b\xff\"}", "invalid unicode code point at line 1 column 24"},
      {"{\"name\":\"a\",\"extra\":[{\"k\":\"\\n\xc3\"}]}", "invalid unicode code point at line 1 column 31"},
      {"{\"name\":\"a\",\"ex\xfftra\":1}", "invalid unicode code point at line 1 column 20"},
      {"{\"name\":\"a\",\"extra\":\"\xc3\\n\xa9\"}", "invalid unicode code point at line 1 column 26"},
      {"{\"name\":\"a\",\"extra\":\"caf\xc3\xa9 \\u00e9\"}", "<ok>"},
  };
  for (const auto& c : cases) {
    auto r = parse_record_text<Sample>(c.text, true);
    EXPECT_EQ(r.ok() ? "<ok>" : r.error().text(), c.error) << c.text;
    EXPECT_TRUE(parse_record_text<Sample>(c.text).ok()) << c.text;
  }
}

TEST(EnumTableTest, StringAndOneMemberObjectForms) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"color":"green"})", "<ok>"},
      {R"({"color":{"green":null}})", "<ok>"},
      {R"({"color":{"green":{}}})", "<ok>"},
      {R"({"color":{"green":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"color":{}})", "invalid value: map, expected map with a single key"},
      {R"({"color":{"red":null,"green":null}})", "invalid value: map, expected map with a single key"},
      {R"({"color":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"color":"Green"})", "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
      // A tag's control bytes are escaped, its other bytes kept: the text stays one line.
      {R"({"color":"g\n\r\t\u0000\u001b\u007f \"q\" \\ é"})",
       "unknown variant `g\\n\\r\\t\\0\\u{1b}\\u{7f} \"q\" \\ é`, expected one of `red`, `green`, `blue`"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<Painted>(c.text), c.error) << c.text;
  EXPECT_EQ(decode<Painted>(R"({"color":{"blue":null}})")->color, Color::Blue);
  EXPECT_EQ(wire_name(Color::Green), "green");
  EXPECT_EQ(enum_from_wire<Color>("blue").value(), Color::Blue);
  EXPECT_EQ(enum_from_wire<Color>("x").error().text(), "unknown variant `x`, expected one of `red`, `green`, `blue`");
}

TEST(RecordTableTest, FloatsTimesAndFreeValues) {
  auto r = decode<Painted>(
      R"({"color":"red","alpha":1e39,"x":-2147483648,"at":"2026-12-14T14:13:06+01:00","extra":{"b":[1],"a":null}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(std::isinf(r->alpha));
  EXPECT_EQ(r->x, INT32_MIN);
  EXPECT_EQ(format_rfc3339(*r->at), "2026-12-14T13:13:06Z");
  EXPECT_EQ(to_json_string(*r),
            R"({"color":"red","alpha":null,"x":-2147483648,"at":"2026-12-14T13:13:06Z","extra":{"a":null,"b":[1]}})");
  EXPECT_EQ(decode<Painted>(R"({"color":"red","alpha":-0.0})")->alpha, 0.0f);
  EXPECT_TRUE(std::signbit(decode<Painted>(R"({"color":"red","alpha":-0.0})")->alpha));
  EXPECT_EQ(decode<Painted>(R"({"color":"red","alpha":3})")->alpha, 3.0f);
  EXPECT_EQ(decode_error<Painted>(R"({"color":"red","alpha":"1"})"), "invalid type: string \"1\", expected f32");
  EXPECT_EQ(decode_error<Painted>(R"({"color":"red","x":2147483648})"),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(decode_error<Painted>(R"({"color":"red","x":-2147483649})"),
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(decode_error<Painted>(R"({"color":"red","at":5})"),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
  EXPECT_EQ(decode_error<Painted>(R"({"color":"red","at":"2026-12-14 13:13:06"})"), "premature end of input");
  EXPECT_EQ(decode<Painted>(R"({"color":"red","at":null})")->at, std::nullopt);
  EXPECT_EQ(decode<Painted>(R"({"color":"red","extra":null})")->extra, JsonValue());
}

TEST(TaggedUnionTest, TagAnywhereReadsTheSameAndWritesTagFirst) {
  auto a = parse_union_text<Message>(
      R"({"device_id":"d","type":"heartbeat","build_id":"b","uptime_secs":5,"envelope":{"ts":"2026-12-14T13:13:06Z"}})");
  auto b = parse_union_text<Message>(
      R"({"type":"heartbeat","uptime_secs":5,"device_id":"d","build_id":"b","envelope":{"ts":"2026-12-14T13:13:06Z"}})");
  auto c = parse_union_text<Message>(R"(["heartbeat","d","b",5,["2026-12-14T13:13:06Z"]])");
  for (auto* r : {&a, &b, &c}) {
    ASSERT_TRUE(r->ok()) << r->error().text();
    EXPECT_EQ(
        to_json_string(**r),
        R"({"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":5,"envelope":{"ts":"2026-12-14T13:13:06Z"}})");
  }
}

TEST(TaggedUnionTest, EnvelopeAbsentOrEmptyIsNow) {
  UtcTime before = UtcTime::now();
  for (const char* t : {R"({"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":5})",
                        R"({"device_id":"d","type":"heartbeat","build_id":"b","uptime_secs":5,"envelope":{}})",
                        R"({"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":5,"envelope":[]})",
                        R"(["heartbeat","d","b",5])"}) {
    auto r = parse_union_text<Message>(t);
    ASSERT_TRUE(r.ok()) << t;
    const auto& hb = std::get<Heartbeat>(*r);
    EXPECT_GE(hb.envelope.ts, before) << t;
    EXPECT_LE(hb.envelope.ts, UtcTime::now()) << t;
  }
  auto offset = parse_union_text<Message>(
      R"({"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":5,"envelope":{"ts":"2026-12-14T14:13:06+01:00"}})");
  EXPECT_EQ(format_rfc3339(std::get<Heartbeat>(*offset).envelope.ts), "2026-12-14T13:13:06Z");
}

TEST(TaggedUnionTest, Errors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"a":1})", "missing field `type` at line 1 column 7"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":"nope"})",
       "unknown variant `nope`, expected one of `heartbeat`, `system_explorer_action`, `upgrade_to_persistent` at line "
       "1 column 14"},
      {R"({"type":"heartbeat","type":"heartbeat"})", "duplicate field `type` at line 1 column 26"},
      {R"({"a":1,"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 15"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Message at line 1 column 1"},
      {R"("heartbeat")",
       "invalid type: string \"heartbeat\", expected internally tagged enum Message at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"heartbeat","device_id":"d"})", "missing field `build_id`"},
      {R"({"type":"heartbeat","device_id":5})", "invalid type: integer `5`, expected a string"},
      {R"(["heartbeat","d"])", "invalid length 1, expected struct variant Message::Heartbeat with 4 elements"},
      {R"(["heartbeat","d","b",5,[],1])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["upgrade_to_persistent",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":5,"envelope":null})",
       "invalid type: null, expected struct Envelope"},
      {R"({"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":5,"envelope":["2026-12-14T13:13:06Z",1]})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":5,"envelope":{"ts":"2026-12-14T13:13:06Z","ts":2}})",
       "duplicate field `ts`"},
      // Syntax errors anywhere come before the kind's own errors.
      {R"({"type":"heartbeat","device_id":5,"x":tru})", "expected ident at line 1 column 42"},
      // The kind is decoded before the rest of the text is looked at.
      {R"({"type":"heartbeat"} x)", "missing field `device_id`"},
      {R"({"type":"upgrade_to_persistent"} x)", "trailing characters at line 1 column 34"},
      {R"({"type":"heartbeat","Device_ID":"d","build_id":"b","uptime_secs":1})", "missing field `device_id`"},
  };
  for (const auto& c : cases) {
    auto r = parse_union_text<Message>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(TaggedUnionTest, KindsWithoutMembersAndUnknownMembers) {
  auto r = parse_union_text<Message>(R"({"x":{"deep":[1,[2,{"y":null}]]},"type":"upgrade_to_persistent","y":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_json_string(*r), R"({"type":"upgrade_to_persistent"})");
  EXPECT_TRUE(parse_union_text<Message>(R"(["upgrade_to_persistent"])").ok());
}

TEST(TaggedUnionTest, NestedUnionTakesTagAnywhereOrByIndex) {
  auto r =
      parse_union_text<Message>(R"({"type":"system_explorer_action","device_id":"d","action":{"pid":7,"kind":1}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& e = std::get<Explore>(*r);
  ASSERT_EQ(e.action.index(), 1u);
  EXPECT_EQ(std::get<Kill>(e.action).pid, 7u);
  EXPECT_EQ(
      to_json_string(*r),
      R"({"type":"system_explorer_action","device_id":"d","action":{"kind":"process_force_kill","pid":7},"samples":[]})");
  struct Case {
    const char* action;
    const char* error;
  } cases[] = {
      {R"({"kind":4,"pid":1})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"kind":-1,"pid":1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"pid":1})", "missing field `kind`"},
      {R"({"kind":"service_stop","kind":"service_stop","name":"x"})", "duplicate field `kind`"},
      {R"("process_stop")", "invalid type: string \"process_stop\", expected internally tagged enum Action"},
      {R"(["service_stop"])", "invalid length 0, expected struct variant Action::ServiceStop with 1 element"},
      {R"({"kind":"nope"})",
       "unknown variant `nope`, expected one of `process_stop`, `process_force_kill`, `service_stop`, "
       "`service_force_kill`"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"type":"system_explorer_action","device_id":"d","action":)") + c.action + "}";
    auto bad = parse_union_text<Message>(text);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.error().text(), c.error) << text;
  }
  auto arr = parse_union_text<Message>(R"({"type":"system_explorer_action","device_id":"d","action":[2,"svc"]})");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(std::get<ServiceStop>(std::get<Explore>(*arr).action).name, "svc");
}

TEST(TaggedUnionTest, NestedRecordsListsAndOptionalsLeftOut) {
  auto r = parse_union_text<Message>(
      R"({"type":"system_explorer_action","device_id":"d","action":["process_stop",1],"samples":[["a",null],{"name":"b","count":2}],"painted":{"color":{"blue":null}}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(
      to_json_string(*r),
      R"({"type":"system_explorer_action","device_id":"d","action":{"kind":"process_stop","pid":1},)"
      R"("samples":[{"name":"a","note":null,"port":161,"tags":[]},{"name":"b","note":null,"count":2,"port":161,"tags":[]}],)"
      R"("painted":{"color":"blue","alpha":1.0,"x":0,"extra":null}})");
  auto bad = parse_union_text<Message>(
      R"({"type":"system_explorer_action","device_id":"d","action":["process_stop",1],"samples":[["a"]]})");
  EXPECT_EQ(bad.error().text(), "invalid length 1, expected struct Sample with 5 elements");
}

TEST(TaggedUnionTest, DepthLimitCountsTheMessageObject) {
  auto message = [](int levels) {
    // The message object is level 1; the unknown member adds levels - 1 nested arrays.
    return std::string(R"({"type":"upgrade_to_persistent","x":)") + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_union_text<Message>(message(127)).ok());
  auto r = parse_union_text<Message>(message(128));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
  std::string tag_last =
      std::string(R"({"x":)") + std::string(127, '[') + std::string(127, ']') + R"(,"type":"upgrade_to_persistent"})";
  EXPECT_EQ(parse_union_text<Message>(tag_last).error().message(), "recursion limit exceeded");
}

// An unknown member is held to the syntax rules, number range included, wherever it stands:
// before the tag, after it, in a nested record or in the envelope.
TEST(TaggedUnionTest, UnknownMembersKeepTheNumberRangeOnEveryPath) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":5,"x":1e400})",
       "number out of range at line 1 column 76"},
      {R"({"x":1e400,"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":5})",
       "number out of range at line 1 column 10"},
      {R"({"type":"system_explorer_action","device_id":"d","action":["process_stop",1],"samples":[{"name":"a","zz":[-1e999]}]})",
       "number out of range at line 1 column 112"},
      {R"(["heartbeat","d","b",5,{"ts":"2026-12-14T13:13:06Z","x":1e400}])", "number out of range at line 1 column 61"},
  };
  for (const auto& c : cases) {
    auto r = parse_union_text<Message>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // Tiny numbers still read as zero.
  EXPECT_TRUE(parse_union_text<Message>(R"({"type":"upgrade_to_persistent","x":[1e-400]})").ok());
}

// A message reads alike wherever its tag stands and in whichever form its members come.
TEST(RecordTableTest, KeysThatNeedEscapingAndAFirstMemberLeftOut) {
  EXPECT_EQ(to_json_string(OddKeys{std::nullopt, 1, 2}), "{\"say \\\"hi\\\"\":1,\"caf\xc3\xa9\":2}");
  EXPECT_EQ(to_json_string(OddKeys{"f", 1, 2}), "{\"first\":\"f\",\"say \\\"hi\\\"\":1,\"caf\xc3\xa9\":2}");
  auto r = parse_record_text<OddKeys>("{\"caf\\u00e9\":2,\"say \\\"hi\\\"\":1}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->quoted, 1u);
  EXPECT_EQ(r->accented, 2u);
}

// Messages are read with room kept on the thread from one message to the next: a message that
// fails half-way (inside a list, a nested object, a nested union, at the depth limit) or one that
// outgrows that room leaves nothing behind that the next message on the thread would see.
TEST(TaggedUnionTest, AFailedMessageDoesNotChangeTheNextOne) {
  const char* good[] = {
      R"({"samples":[{"name":"a","note":"b","tags":["x","y"]},{"name":"c"}],"device_id":"d","type":"system_explorer_action","action":{"name":"n","kind":"service_stop"}})",
      R"(["system_explorer_action","d",{"kind":"process_stop","pid":3},[{"name":"a","tags":["x\ny"]}],null])",
  };
  std::string deep = R"({"type":"heartbeat","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string bad[] = {
      R"({"type":"system_explorer_action","samples":[{"name":"a"},{"name":"b","tags":["x",)",
      R"({"type":"system_explorer_action","device_id":"d","samples":[{"name":"a","tags":["q"r"]}],"action":{"kind":"nope"}})",
      R"(["system_explorer_action","d",{"kind":"service_stop","name":"n"},[{"name":"a"},{"name":1}]])",
      R"({"samples":[{"name":"a"}],"type":"heartbeat","type":"heartbeat"})",
      deep,
  };
  std::vector<std::string> expected;
  for (const char* g : good) {
    auto r = parse_union_text<Message>(g);
    ASSERT_TRUE(r.ok()) << g << ": " << r.error().text();
    expected.push_back(to_json_string(*r));
  }
  // A message whose buffering outgrows the room a thread keeps gives that room back.
  std::string big = R"({"type":"system_explorer_action","device_id":"d","action":["process_stop",1],"samples":[)";
  for (int i = 0; i < 5000; ++i) big += R"({"name":"s","tags":["a","b"]},)";
  big += R"({"name":"last"}]})";
  auto large = parse_union_text<Message>(big);
  ASSERT_TRUE(large.ok()) << large.error().text();
  EXPECT_EQ(std::get<Explore>(*large).samples.size(), 5001u);
  for (std::size_t i = 0; i < std::size(good); ++i) {
    EXPECT_EQ(to_json_string(*parse_union_text<Message>(good[i])), expected[i]) << "after the large message";
  }
  for (const auto& b : bad) {
    EXPECT_FALSE(parse_union_text<Message>(b).ok()) << b;
    for (std::size_t i = 0; i < std::size(good); ++i) {
      auto r = parse_union_text<Message>(good[i]);
      ASSERT_TRUE(r.ok()) << good[i] << " after " << b << ": " << r.error().text();
      EXPECT_EQ(to_json_string(*r), expected[i]) << "after " << b;
    }
  }
}

TEST(TaggedUnionTest, TagPlaceAndFormDoNotChangeTheMessage) {
  struct Case {
    const char* text;
    const char* same;
  } cases[] = {
      {R"({"type":"heartbeat","device_id":"d","build_id":"b","uptime_secs":5})",
       R"({"device_id":"d","build_id":"b","uptime_secs":5,"type":"heartbeat"})"},
      {R"({"type":"heartbeat","device_id":"d\u00e9","build_id":"b","uptime_secs":5,"zz":[1,{"a":2}]})",
       R"({"uptime_secs":5,"zz":[1,{"a":2}],"build_id":"b","type":"heartbeat","device_id":"d\u00e9"})"},
      {R"(["system_explorer_action","d",{"kind":"service_stop","name":"n"},[{"name":"a","note":"b","tags":["x"]}],null])",
       R"({"samples":[{"name":"a","note":"b","tags":["x"]}],"device_id":"d","type":"system_explorer_action","action":{"name":"n","kind":"service_stop"}})"},
      {R"({"type":"system_explorer_action","device_id":"d","action":{"pid":3,"kind":"process_stop"},"painted":{"color":{"red":null}}})",
       R"({"painted":{"color":"red"},"action":["process_stop",3],"device_id":"d","type":"system_explorer_action"})"},
      {R"({"type":"system_explorer_action","device_id":"d","action":{"pid":3,"kind":"process_stop"},"painted":{"color":{"red":{}}}})",
       R"({"type":"system_explorer_action","device_id":"d","action":{"kind":"process_stop","pid":3},"painted":{"color":"red"}})"},
  };
  // Envelopes default to the reading time; compare the written forms without them.
  auto strip = [](std::string s) { return s.substr(0, s.find(",\"envelope\"")); };
  for (const auto& c : cases) {
    auto read = parse_union_text<Message>(c.text);
    auto same = parse_union_text<Message>(c.same);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().text();
    ASSERT_TRUE(same.ok()) << c.same << ": " << same.error().text();
    EXPECT_EQ(strip(to_json_string(*read)), strip(to_json_string(*same))) << c.text;
  }
}

}  // namespace
}  // namespace vimo::json
