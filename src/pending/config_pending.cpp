// Placeholder until the config module lands; that module's own source replaces this file.
#include "src/pending/pending.h"

namespace vimo {

std::optional<std::string> configured_log_filter(const std::filesystem::path&) { return std::nullopt; }

}  // namespace vimo
