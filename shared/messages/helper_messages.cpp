#include "shared/messages/helper_messages.h"

#include "shared/messages/catalogue.h"

namespace vimo {

namespace {
using Requests = Catalogue<HelperRequest>;
using Responses = Catalogue<HelperResponse>;
}  // namespace

json::JsonResult<HelperRequest> parse_helper_request(std::string_view line) { return Requests::parse(line); }
json::JsonResult<HelperResponse> parse_helper_response(std::string_view line) { return Responses::parse(line); }

std::string serialize_helper_request(const HelperRequest& request) { return Requests::serialize(request); }
std::string serialize_helper_response(const HelperResponse& response) { return Responses::serialize(response); }

}  // namespace vimo
