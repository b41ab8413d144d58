#include "src/platform/spawn_descriptors.h"

namespace vimo::process {

void close_inherited_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& /*attributes*/) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  (void)actions;
#endif
}

}  // namespace vimo::process
