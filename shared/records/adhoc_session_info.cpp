#include "shared/records/adhoc_session_info.h"

namespace vimo {

json::JsonResult<AdHocSessionInfo> parse_adhoc_session_info(std::string_view text) {
  return json::parse_record_text<AdHocSessionInfo>(text);
}

std::string adhoc_session_info_text(const AdHocSessionInfo& info) { return json::to_json_string(info); }

}  // namespace vimo
