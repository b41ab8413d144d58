// The operating-system family: `os` of every snapshot the agent reports and of the enrollment
// request. The agent fills `Macos` into every record it builds.
#pragma once

#include <cstdint>

#include "shared/json/describe.h"

namespace vimo {

enum class OsFamily : std::uint8_t { Windows, Linux, Macos, Other };

constexpr auto json_enum(const OsFamily*) {
  using namespace json;
  return enumeration("OsFamily", wire(OsFamily::Windows, "windows"), wire(OsFamily::Linux, "linux"),
                     wire(OsFamily::Macos, "macos"), wire(OsFamily::Other, "other"));
}

}  // namespace vimo
