// Placeholder until the adhoc_banner module lands; that module's own source replaces this file.
#include "src/helpers/adhoc_banner.h"

#include "src/helpers/pending.h"

namespace vimo {

Status run_adhoc_banner(std::uint32_t, const std::filesystem::path&) { return pending("adhoc-banner"); }

}  // namespace vimo
