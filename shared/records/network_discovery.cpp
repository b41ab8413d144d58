#include "shared/records/network_discovery.h"

#include "shared/records/text_form.h"

namespace vimo {

void append_text_form(std::string& out, const NetworkDiscoverySnmpCredential& credential) {
  out.append("NetworkDiscoverySnmpCredential { version: ");
  append_enum_text(out, credential.version);
  out.append(", username: ");
  append_optional_text(out, credential.username);
  out.append(", security_level: ");
  append_optional_text(out, credential.security_level);
  out.append(", auth_protocol: ");
  append_optional_text(out, credential.auth_protocol);
  out.append(", privacy_protocol: ");
  append_optional_text(out, credential.privacy_protocol);
  out.append(", secrets: \"[REDACTED]\" }");
}

}  // namespace vimo
