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

std::string_view helper_request_type(const HelperRequest& request) { return Requests::type(request); }
std::string_view helper_response_type(const HelperResponse& response) { return Responses::type(response); }

}  // namespace vimo
