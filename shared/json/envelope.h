// The message envelope: the time a report was built, the last member of most agent reports.
#pragma once

#include "shared/json/describe.h"
#include "shared/json/rfc3339.h"

namespace vimo {

struct Envelope {
  json::UtcTime ts;

  static Envelope now() { return Envelope{json::UtcTime::now()}; }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Absent `ts` (and an absent envelope) reads as the current time.
constexpr auto json_record(const Envelope*) {
  using namespace json;
  return record<Envelope>("Envelope", defaulted("ts", &Envelope::ts, &UtcTime::now));
}

namespace json {
template <>
struct must_be_last_member<Envelope> : std::true_type {};
}  // namespace json

}  // namespace vimo
