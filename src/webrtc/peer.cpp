#include "src/webrtc/peer.h"

namespace vimo::webrtc {

std::string_view peer_state_name(PeerState state) {
  switch (state) {
    case PeerState::Unspecified:
      return "Unspecified";
    case PeerState::New:
      return "New";
    case PeerState::Connecting:
      return "Connecting";
    case PeerState::Connected:
      return "Connected";
    case PeerState::Disconnected:
      return "Disconnected";
    case PeerState::Failed:
      return "Failed";
    case PeerState::Closed:
      return "Closed";
  }
  return "Unspecified";
}

}  // namespace vimo::webrtc
