// Placeholder until the diag module lands; that module's own source replaces this file.
#include "src/pending/pending.h"

namespace vimo {

Status run_diag() { return pending("diag"); }

}  // namespace vimo
