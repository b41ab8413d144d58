// Placeholder until the run module lands; that module's own source replaces this file.
#include "src/pending/pending.h"

namespace vimo {

Task<Status> run_agent(Runtime&, std::optional<std::filesystem::path>) { co_return pending("run"); }

}  // namespace vimo
