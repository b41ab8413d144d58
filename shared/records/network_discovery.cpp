#include "shared/records/network_discovery.h"

#include <string_view>
#include <utility>

#include "shared/records/text_form.h"

namespace vimo {

namespace {

// The shown members in order, each as its name and its value's form; the secrets never appear.
template <typename Member>
void for_each_shown_member(const NetworkDiscoverySnmpCredential& credential, Member member) {
  std::string value;
  append_enum_text(value, credential.version);
  member("version", value);
  const std::pair<std::string_view, const std::optional<std::string>*> optional_texts[] = {
      {"username", &credential.username},
      {"security_level", &credential.security_level},
      {"auth_protocol", &credential.auth_protocol},
      {"privacy_protocol", &credential.privacy_protocol},
  };
  for (const auto& [name, text] : optional_texts) {
    value.clear();
    append_optional_text(value, *text);
    member(name, value);
  }
  member("secrets", "\"[REDACTED]\"");
}

}  // namespace

void append_text_form(std::string& out, const NetworkDiscoverySnmpCredential& credential) {
  out.append("NetworkDiscoverySnmpCredential { ");
  bool first = true;
  for_each_shown_member(credential, [&](std::string_view name, std::string_view value) {
    if (!first) out.append(", ");
    first = false;
    out.append(name).append(": ").append(value);
  });
  out.append(" }");
}

void append_multiline_text_form(std::string& out, const NetworkDiscoverySnmpCredential& credential) {
  out.append("NetworkDiscoverySnmpCredential {\n");
  for_each_shown_member(credential, [&](std::string_view name, std::string_view value) {
    out.append("    ").append(name).append(": ").append(value).append(",\n");
  });
  out.append("}");
}

}  // namespace vimo
