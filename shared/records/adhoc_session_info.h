// The record of the ad-hoc session file: the current support session and its operator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/json/describe.h"

namespace vimo {

struct AdHocSessionInfo {
  std::optional<std::string> session_id;
  std::optional<std::string> operator_name;
  friend bool operator==(const AdHocSessionInfo&, const AdHocSessionInfo&) = default;
};

// Absent or null reads as none, also at the end of the array form; none is written as null.
constexpr auto json_record(const AdHocSessionInfo*) {
  using namespace json;
  return record<AdHocSessionInfo>(
      "AdHocSessionInfo", optional_defaulted("session_id", &AdHocSessionInfo::session_id, WhenNone::write_null),
      optional_defaulted("operator_name", &AdHocSessionInfo::operator_name, WhenNone::write_null));
}

// Reads the file's text directly: errors carry line and column; unknown members are skipped.
json::JsonResult<AdHocSessionInfo> parse_adhoc_session_info(std::string_view text);
// The compact file text.
std::string adhoc_session_info_text(const AdHocSessionInfo& info);

}  // namespace vimo
