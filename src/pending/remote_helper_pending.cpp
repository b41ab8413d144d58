// Placeholder until the remote_helper module lands; that module's own source replaces this file.
#include "src/pending/pending.h"

namespace vimo {

Task<Status> run_remote_helper(Runtime&, std::string, std::string, std::string) {
  co_return pending("remote-helper");
}

}  // namespace vimo
