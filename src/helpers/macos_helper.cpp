// Placeholder until the macos_helper module lands; that module's own source replaces this file.
#include "src/helpers/macos_helper.h"

#include "src/helpers/pending.h"

namespace vimo {

Task<Status> serve_macos_helper(Runtime&) { co_return pending("macos-desktop-helper"); }

}  // namespace vimo
