// Who is at the other end of a connected unix stream socket.
#pragma once

#include <sys/types.h>

#include "src/base/error.h"

namespace vimo {

// The peer's effective user id (SO_PEERCRED on this host, getpeereid on a Mac).
Result<uid_t> peer_effective_uid(int socket_fd);

}  // namespace vimo
