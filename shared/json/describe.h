// Descriptor tables: every record, enumeration and tagged union of the protocol is declared once,
// as data, and read, written and described by the one generic code below.
//
// Declaring a record (members in declaration order; that order is the written order and the
// order of the array form):
//
//   struct IceServer {
//     std::vector<std::string> urls;
//     std::optional<std::string> username;
//     std::optional<std::string> credential;
//   };
//   constexpr auto json_record(const IceServer*) {
//     using namespace json;
//     return record<IceServer>("IceServer",
//         required("urls", &IceServer::urls),
//         optional("username", &IceServer::username, WhenNone::leave_out),
//         optional("credential", &IceServer::credential, WhenNone::leave_out));
//   }
//
// Absence classes (what a reader does when the key is absent, and in the array form):
//   required(key, &T::m)                         absent: "missing field"; array: must be there
//   optional(key, &T::m, WhenNone::...)          std::optional; absent or null: none; array: the
//                                                element must be there (null allowed)
//   optional_defaulted(key, &T::m, WhenNone::...) as optional, but the array may end before it
//   defaulted(key, &T::m[, make_default])         absent: the default (the member's value in a
//                                                default-constructed record, or make_default());
//                                                null is an error; the array may end before it
// WhenNone::write_null writes a none as `null`, WhenNone::leave_out leaves the member out.
// `.omit_when_default()` on a defaulted member leaves it out when it equals its default.
// `.no_array_default()` keeps a member's absence value to the object form: in the array form its
// element must be there.
//
// Declaring an enumeration (every value, in declaration order, with its wire string; the enum's
// values must be 0, 1, 2, ... in that order; `.unit_text(text)` names what the value of a
// one-key object form is expected to be, "unit" by default):
//
//   enum class VideoCodec : std::uint8_t { H264Software, H264Hardware };
//   constexpr auto json_enum(const VideoCodec*) {
//     using namespace json;
//     return enumeration("VideoCodec", wire(VideoCodec::H264Software, "h264_software"),
//                        wire(VideoCodec::H264Hardware, "h264_hardware"));
//   }
//
// Declaring a tagged union: one struct per kind with a `kind` table (its name is the wire tag),
// the union as a std::variant of the kinds in declaration order, and a `tagged_union` table:
//
//   struct ProcessStop { std::uint32_t pid = 0; };
//   constexpr auto json_record(const ProcessStop*) {
//     return json::kind<ProcessStop>("process_stop", json::required("pid", &ProcessStop::pid));
//   }
//   struct ServiceStop { std::string name; };
//   constexpr auto json_record(const ServiceStop*) { ... "service_stop" ... }
//   using SystemExplorerAction = std::variant<ProcessStop, ServiceStop>;
//   constexpr auto json_union(const SystemExplorerAction*) {
//     return json::tagged_union<SystemExplorerAction>("SystemExplorerAction", "kind");
//   }
//
// The hooks (json_record, json_enum, json_union) are found by argument-dependent lookup, so they
// go in the namespace of the type (for a union, the namespace of its kinds). A message kind that
// carries the envelope declares `defaulted("envelope", &K::envelope, &Envelope::now)` as its last
// member (checked at compile time).
//
// Use: to_json_string(value), write_json(writer, value), write_field(object, key, value),
// parse_union_text<U>(text) for a whole received message, parse_record_text<T>(text) for a record
// read directly from a file, read_buffered<T>(buffered value) for nested values.
//
// The pieces: describe/tables.h (the tables and their lookup, `tables::record_table<T>` and the
// like), describe/codecs.h (values and enumerations, and the entry points), describe/records.h
// and describe/unions.h.
#pragma once

#include "shared/json/describe/codecs.h"
#include "shared/json/describe/records.h"
#include "shared/json/describe/tables.h"
#include "shared/json/describe/unions.h"
