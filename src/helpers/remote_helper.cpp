// Placeholder until the remote_helper module lands; that module's own source replaces this file.
#include "src/helpers/remote_helper.h"

#include "src/helpers/pending.h"

namespace vimo {

Task<Status> run_remote_helper(Runtime&, std::string, std::string, std::string) { co_return pending("remote-helper"); }

}  // namespace vimo
