// Reading the agent's small local files without trusting their size.
#pragma once

#include <cstddef>

#include "shared/base/secret_string.h"
#include "src/base/error.h"

namespace vimo {

// Reads from `fd` to its end into wiped memory, retrying interrupted reads, and fails with
// "larger than {max_bytes} bytes" once more than `max_bytes` have come (nothing beyond that is
// read).
Result<SecretBytes> read_at_most(int fd, std::size_t max_bytes);

}  // namespace vimo
