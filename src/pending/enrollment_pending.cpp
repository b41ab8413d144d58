// Placeholder until the enrollment module lands; that module's own source replaces this file.
#include "src/pending/pending.h"

namespace vimo {

Task<Status> enroll(Runtime&, std::string, std::string, std::optional<std::filesystem::path>, std::string) {
  co_return pending("enroll");
}

}  // namespace vimo
