#include <sys/socket.h>

#include <cerrno>

#include "src/platform/peer_credentials.h"

namespace vimo {

Result<uid_t> peer_effective_uid(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return AgentError::from_errno(errno);
  return cred.uid;
}

}  // namespace vimo
